// The writing process of the publish-under-kill test: publishes generation
// after generation to the file named by its argument until it is killed,
// starting after the generation given second. It writes one byte to standard
// output once the first publish is done, so the kill finds it warmed up.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zul/file.h>

#include "publish_content.h"

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    unsigned generation = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    for (bool first = true;; first = false) {
        const std::string text = zul_test::publish_content(++generation);
        if (!zul_file_publish(argv[1], zul_span{text.data(), text.size()})) return 1;
        if (first) {
            std::fputc('r', stdout);
            std::fflush(stdout);
        }
    }
}
