#include "launcher/config/archive.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "launcher/platform/errors.h"
#include "launcher/platform/files.h"
#include "tests/support/archive_fixture.h"
#include "tests/support/launcher_run.h"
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

void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

// A PE32+ image with one section whose raw data ends the image at byte 1024. With a
// `signature_size`, a certificate table of that size follows the image.
std::string tiny_pe_image(std::size_t signature_size = 0) {
  std::string image(1024, '\0');
  image.replace(0, 2, "MZ");
  put_le(image, 0x3c, 64, 4);  // e_lfanew
  image.replace(64, 4, std::string("PE\0\0", 4));
  put_le(image, 64 + 6, 1, 2);     // one section
  put_le(image, 64 + 20, 240, 2);  // SizeOfOptionalHeader
  const std::size_t optional = 64 + 24;
  put_le(image, optional, 0x20b, 2);
  put_le(image, optional + 60, 512, 4);  // SizeOfHeaders
  const std::size_t section = optional + 240;
  put_le(image, section + 16, 512, 4);  // SizeOfRawData
  put_le(image, section + 20, 512, 4);  // PointerToRawData
  if (signature_size > 0) {
    put_le(image, optional + 112 + 4 * 8, 1024, 4);
    put_le(image, optional + 112 + 4 * 8 + 4, signature_size, 4);
  }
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

struct ArchiveTest : test_support::ArchiveFileTest {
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
};

TEST_F(ArchiveTest, RoundTripKeepsNamesOrderAndBytesAndExtractsOwnerOnlyFiles) {
  for (const std::string& image :
       {tiny_elf_image(), tiny_pe_image(), std::string("MZ not an ELF image")}) {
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
      EXPECT_EQ(platform::read_file(out / entry.name), entry.data) << entry.name;
      EXPECT_EQ(test_support::access_of(out / entry.name), test_support::owner_only_access(false))
          << entry.name;
    }
    fs::remove_all(out);
  }
}

TEST_F(ArchiveTest, FilesWithoutAnArchiveAreNotPackaged) {
  const std::string signature(3000, 's');
  for (const std::string& bytes :
       {tiny_elf_image(), tiny_pe_image(), tiny_pe_image(signature.size()) + signature,
        std::string(), std::string("plain data, no trailer")}) {
    EXPECT_FALSE(ResourceArchive::open(write("plain", bytes)).has_value());
  }
  // The freshly built launcher is an unpacked executable.
  const fs::path launcher = test_support::launcher_binary();
  EXPECT_FALSE(ResourceArchive::open(launcher).has_value());
  const auto extent = program_image_extent(launcher);
  ASSERT_TRUE(extent.has_value());
  EXPECT_EQ(extent->end, fs::file_size(launcher));
}

// A download that stopped early has no trailer, yet it must not run as a plain launcher: the
// image's own headers say how long it should be. Bytes after the image that are no archive
// are a packaged file whose trailer was lost.
TEST_F(ArchiveTest, FilesShorterThanTheirImageOrWithALostTrailerAreIncomplete) {
  const std::string launcher = platform::read_file(test_support::launcher_binary());
  const std::string signature(3000, 's');
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"the launcher cut in half", launcher.substr(0, launcher.size() / 2)},
      {"the packed launcher cut in half", packed(launcher).substr(0, launcher.size() / 2)},
      {"the launcher without its last byte", launcher.substr(0, launcher.size() - 1)},
      {"an ELF image cut inside its headers", tiny_elf_image().substr(0, 100)},
      {"a PE image cut inside its sections", tiny_pe_image().substr(0, 700)},
      {"a signed PE image cut inside its sections",
       tiny_pe_image(signature.size()).substr(0, 1000)},
      {"junk after an ELF image", tiny_elf_image() + "appended by something else"},
      {"junk after a PE image", tiny_pe_image() + "appended by something else"},
      {"a packed image whose trailer magic is gone",
       packed(tiny_elf_image()).substr(0, packed(tiny_elf_image()).size() - 8) + "XXXXXXXX"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(c.bytes), TRUNCATED) << c.what;
}

TEST_F(ArchiveTest, SignedPeImagesKeepTheirArchive) {
  const std::string signature(3000, 's');
  std::string image = tiny_pe_image();
  std::string file = packed(image) + signature;
  // The certificate table names the signature after the archive, as a signing tool writes it.
  put_le(file, 64 + 24 + 112 + 4 * 8, file.size() - signature.size(), 4);
  put_le(file, 64 + 24 + 112 + 4 * 8 + 4, signature.size(), 4);
  // The table is part of the image's headers, which the checksum does not cover.
  auto archive = ResourceArchive::open(write("signed.exe", file));
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->entries().size(), sample_entries().size());
}

// Header tables whose entries are too short for the fields read from them are no image of ours;
// they were read past their end before.
TEST_F(ArchiveTest, ElfEntriesShorterThanTheStandardHeadersAreNotAnImage) {
  struct Case {
    const char* name;
    std::size_t at;  // the field that is changed
    char value;
  };
  const Case cases[] = {
      {"section entries of 1 byte, extended numbering", 58, 1},
      {"section entries of 63 bytes", 58, 63},
      {"program entries of 8 bytes", 54, 8},
      {"section entries of 8 bytes at offset 0", 40, 0},
  };
  for (const Case& c : cases) {
    std::string image = tiny_elf_image();
    image[c.at] = c.value;
    if (c.at == 58) image[60] = 0;  // e_shnum 0: the count is read from the first entry
    if (c.at == 54) image[56] = 2;  // e_phnum
    if (c.at == 40) image[58] = 8;  // e_shoff 0 with e_shnum 1, entries of 8 bytes
    image[32] = 64;                 // e_phoff
    EXPECT_EQ(elf_image_end(write("image", image)), std::nullopt) << c.name;
  }
  EXPECT_EQ(elf_image_end(write("image", tiny_elf_image())), 128u);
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
  // Trailer fields, which the checksum does not cover.
  const struct {
    const char* what;
    std::size_t at;
  } trailer_cases[] = {
      {"payload offset that does not meet the payload", 16},
      {"reserved field that is not zero", 12},
  };
  for (const auto& c : trailer_cases) {
    std::string changed = packed(image);
    changed[changed.size() - ARCHIVE_TRAILER_SIZE + c.at] ^= 1;
    EXPECT_EQ(open_error(changed), INVALID) << c.what;
  }
  // A payload that claims to start inside the program image.
  std::string overlapping = packed(image);
  const std::size_t trailer = overlapping.size() - ARCHIVE_TRAILER_SIZE;
  put_le(overlapping, trailer + 16, image.size() - 8, 8);
  put_le(overlapping, trailer + 24, trailer - (image.size() - 8), 8);
  EXPECT_EQ(open_error(overlapping), INVALID);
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
