// The fixture of the resource-archive tests: a private folder for the files a test writes, and
// the error that opening a file's bytes as a packaged executable gives.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/config/archive.h"
#include "launcher/platform/errors.h"
#include "tests/support/os_support.h"

namespace palvorn::test_support {

struct ArchiveFileTest : ::testing::Test {
  void SetUp() override {
    dir = make_unique_private_directory(std::filesystem::temp_directory_path(),
                                        "palvorn-archive-test");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // "(no error)" when the bytes open, with or without an archive.
  std::string open_error(const std::string& bytes) {
    try {
      config::ResourceArchive::open(write("candidate", bytes));
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::filesystem::path dir;
};

}  // namespace palvorn::test_support
