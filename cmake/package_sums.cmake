# Run at install time (cmake/package.cmake): writes SHA256SUMS for the
# installed files, in the form sha256sum -c reads, and gives every file the
# fixed time. Expects `files` (names in the install directory) and `epoch`.
set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
list(SORT files)
set(sums "")
foreach(name IN LISTS files)
  file(SHA256 "${dir}/${name}" hash)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${dir}/SHA256SUMS" "${sums}")
list(APPEND files SHA256SUMS)
list(TRANSFORM files PREPEND "${dir}/")
execute_process(COMMAND touch -h -d @${epoch} ${files} "${dir}" COMMAND_ERROR_IS_FATAL ANY)
