#include "launcher/config/archive.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "launcher/platform/errors.h"
#include "tests/support/os_support.h"

namespace palvorn::config {
namespace {

namespace fs = std::filesystem;

const char TRUNCATED[] =
    "The packaged resources are incomplete: the PalVorn executable is truncated. Download "
    "PalVorn again.";
const char DAMAGED[] =
    "The packaged resources are damaged: their checksum does not match. Download PalVorn again.";
const char INVALID[] =
    "The packaged resources are damaged: their index is invalid. Download PalVorn again.";
const char UNSAFE[] = "The packaged resources hold an unsafe file name. Download PalVorn again.";

// The smallest ELF64 image that elf_image_end understands: the header and one empty section
// header right after it, so the image ends at byte 128.
std::string tiny_elf_image() {
  std::string image(128, '\0');
  image.replace(0, 6,
                "\x7f"
                "ELF\x02\x01");
  image[40] = 64;  // e_shoff
  image[58] = 64;  // e_shentsize
  image[60] = 1;   // e_shnum
  return image;
}

std::vector<ArchiveEntry> sample_entries() {
  return {{"dist/palvorn-config.json", "{\"mode\": \"production\"}\n"},
          {"dist/palvorn.production.js", std::string(100000, 'b')},
          {"assets/palvorn-logo.png", std::string("\x89PNG\0\1", 6)},
          {"certs/ca-bundle.pem", ""}};
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

struct ArchiveTest : ::testing::Test {
  void SetUp() override {
    dir = test_support::make_unique_private_directory(fs::temp_directory_path(),
                                                      "palvorn-archive-test");
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::string packed(const std::string& image) {
    return image + build_resource_archive(sample_entries(), image.size());
  }

  // Rewrites the trailer's digest after a change to the payload, as a careless or hostile
  // packer would, so that the checks behind the checksum are reached.
  static void reseal(std::string& file, std::size_t image_size) {
    const std::size_t trailer = file.size() - ARCHIVE_TRAILER_SIZE;
    file.replace(trailer + 32, 32,
                 sha256(std::string_view(file).substr(image_size, trailer - image_size)));
  }

  std::string open_error(const std::string& bytes) {
    try {
      ResourceArchive::open(write("candidate", bytes));
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  }

  fs::path dir;
};

TEST_F(ArchiveTest, RoundTripKeepsNamesOrderAndBytesAndExtractsOwnerOnlyFiles) {
  for (const std::string& image : {tiny_elf_image(), std::string("MZ not an ELF image")}) {
    auto archive = ResourceArchive::open(write("packed", packed(image)));
    ASSERT_TRUE(archive.has_value());
    const auto expected = sample_entries();
    ASSERT_EQ(archive->entries().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(archive->entries()[i].name, expected[i].name);
      EXPECT_EQ(archive->data(archive->entries()[i]), expected[i].data);
    }
    const fs::path out = dir / "out";
    fs::create_directory(out);
    archive->extract_to(out);
    for (const auto& entry : expected) {
      std::ifstream in(out / entry.name, std::ios::binary);
      std::stringstream contents;
      contents << in.rdbuf();
      EXPECT_EQ(contents.str(), entry.data) << entry.name;
      EXPECT_EQ(test_support::access_of(out / entry.name), test_support::owner_only_access(false))
          << entry.name;
    }
    fs::remove_all(out);
  }
}

TEST_F(ArchiveTest, FilesWithoutAnArchiveAreNotPackaged) {
  for (const std::string& bytes :
       {tiny_elf_image(), std::string(), std::string("plain data, no trailer"),
        // Junk after an ELF image that is not an archive head.
        tiny_elf_image() + "appended by something else"}) {
    EXPECT_FALSE(ResourceArchive::open(write("plain", bytes)).has_value());
  }
  // The freshly built launcher is an unpacked executable.
  const fs::path launcher = fs::path(PALVORN_BINARY_DIR) / "palvorn";
  EXPECT_FALSE(ResourceArchive::open(launcher).has_value());
  EXPECT_EQ(elf_image_end(launcher), fs::file_size(launcher));
}

TEST_F(ArchiveTest, TrailerNeedNotEndTheFile) {
  // A code signature appended after the archive must not hide it.
  const std::string signature(300000, 's');
  for (const std::string& image : {tiny_elf_image(), std::string("not an ELF image")}) {
    auto archive = ResourceArchive::open(write("signed", packed(image) + signature));
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(archive->entries().size(), sample_entries().size());
  }
}

TEST_F(ArchiveTest, TruncatedFilesAreRefusedAtEveryCut) {
  const std::string full = packed(tiny_elf_image());
  const std::size_t image = tiny_elf_image().size();
  struct Case {
    const char* what;
    std::size_t keep;
  };
  const Case cases[] = {
      {"last byte of the trailer", full.size() - 1},
      {"end magic", full.size() - 8},
      {"half the trailer", full.size() - ARCHIVE_TRAILER_SIZE / 2},
      {"all but the trailer's first byte", full.size() - ARCHIVE_TRAILER_SIZE + 1},
      {"the whole trailer", full.size() - ARCHIVE_TRAILER_SIZE},
      {"into the bundle", full.size() - 50000},
      {"into the index", image + 40},
      {"into the head", image + 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_error(full.substr(0, c.keep)), TRUNCATED) << c.what;
  }
}

TEST_F(ArchiveTest, ChangedBytesFailTheChecksum) {
  const std::string full = packed(tiny_elf_image());
  const std::size_t image = tiny_elf_image().size();
  struct Case {
    const char* what;
    std::size_t at;
  };
  const Case cases[] = {
      {"a byte of the bundle", full.size() - 1000},
      {"a byte of an entry name", image + 40},
      {"a byte of the stored digest", full.size() - 20},
  };
  for (const Case& c : cases) {
    std::string changed = full;
    changed[c.at] = static_cast<char>(changed[c.at] ^ 0x20);
    EXPECT_EQ(open_error(changed), DAMAGED) << c.what;
  }
}

TEST_F(ArchiveTest, ResealedButInconsistentArchivesAreRefused) {
  const std::string image = tiny_elf_image();
  // Offsets of the first index entry: name length at 24, name at 28.
  const std::size_t first_name = image.size() + 28;
  const std::size_t first_size = first_name + std::string("dist/palvorn-config.json").size();
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"name leaving the directory",
       [&](std::string& f) { f.replace(first_name, 8, "../../..", 8); }, UNSAFE},
      {"absolute name", [&](std::string& f) { f[first_name] = '/'; }, UNSAFE},
      {"backslash in a name", [&](std::string& f) { f[first_name + 4] = '\\'; }, UNSAFE},
      {"entry size beyond the payload", [&](std::string& f) { f[first_size + 6] = '\x7f'; },
       INVALID},
      {"wrong head magic", [&](std::string& f) { f[image.size() + 1] = 'x'; }, INVALID},
      {"wrong format version in the head", [&](std::string& f) { f[image.size() + 8] = 9; },
       INVALID},
  };
  for (const Case& c : cases) {
    std::string changed = packed(image);
    c.change(changed);
    reseal(changed, image.size());
    EXPECT_EQ(open_error(changed), c.message) << c.what;
  }
  // A trailer whose offsets do not meet the payload.
  std::string shifted = packed(image);
  shifted[shifted.size() - ARCHIVE_TRAILER_SIZE + 16] ^= 1;
  EXPECT_EQ(open_error(shifted), INVALID);
}

TEST(ArchiveNames, OnlyNamesThatStayInsideTheDirectoryAreSafe) {
  struct Case {
    const char* name;
    bool safe;
  };
  const Case cases[] = {
      {"dist/palvorn.production.js", true},
      {"certs/ca-bundle.pem", true},
      {"a", true},
      {"dir/..hidden", true},
      {"", false},
      {"/etc/passwd", false},
      {"../outside", false},
      {"dist/../../outside", false},
      {"dist/./x", false},
      {"dist//x", false},
      {"dist/", false},
      {"dist\\x", false},
      {"C:evil", false},
      {"..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_entry_name(c.name), c.safe) << c.name;
  EXPECT_FALSE(is_safe_entry_name(std::string("a\0b", 3)));
}

TEST(ArchiveBuild, RefusesUnsafeAndRepeatedNames) {
  EXPECT_THROW(build_resource_archive({{"../x", "1"}}, 0), Error);
  EXPECT_THROW(build_resource_archive({{"x", "1"}, {"x", "2"}}, 0), Error);
}

}  // namespace
}  // namespace palvorn::config
