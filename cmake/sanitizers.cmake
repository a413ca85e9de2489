# ZUL_SANITIZE applies to every target, GoogleTest included, so that the
# instrumented and uninstrumented code never mix containers across the seam.
if(ZUL_SANITIZE)
  add_compile_options(-fsanitize=${ZUL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZUL_SANITIZE})
endif()
