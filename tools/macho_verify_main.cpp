// palvorn-macho-verify: checks the code signature of every slice of a Mach-O file, thin or
// universal, and reads its resource archive.
//   palvorn-macho-verify FILE
// Every page hash of every CodeDirectory is recomputed, and each must cover every byte of its
// slice before the signature; then the archive is read as the launcher reads it. Prints one
// line per slice and one for the archive; exits 0 when all hold, 1 otherwise, 2 on misuse.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "launcher/config/archive.h"
#include "launcher/config/archive_macho.h"
#include "launcher/platform/files.h"

namespace {

int verify(const std::string& path) {
  const std::optional<std::string> bytes = palvorn::platform::read_file_if_readable(path);
  if (!bytes) {
    std::cerr << "palvorn-macho-verify: cannot read " << path << std::endl;
    return 1;
  }
  bool sound = true;
  for (const auto& check : palvorn::config::macho::verify_signatures(*bytes)) {
    if (check.problems.empty()) {
      std::cout << check.architecture << ": the code signature covers " << check.code_limit
                << " bytes in " << check.pages << (check.pages == 1 ? " page" : " pages")
                << "; every hash matches." << std::endl;
    }
    for (const std::string& problem : check.problems) {
      std::cout << check.architecture << ": " << problem << "." << std::endl;
      sound = false;
    }
  }
  const auto archive = palvorn::config::ResourceArchive::open(path);
  if (archive) {
    std::cout << "resource archive: " << archive->entries().size() << " files." << std::endl;
  } else {
    std::cout << "resource archive: none." << std::endl;
  }
  return sound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: palvorn-macho-verify FILE" << std::endl;
    return 2;
  }
  try {
    return verify(argv[1]);
  } catch (const std::exception& e) {
    std::cout << "palvorn-macho-verify: " << e.what() << std::endl;
    return 1;
  }
}
