#include "launcher/config/archive_macho.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "launcher/config/archive_macho_blobs.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/files.h"
#include "tests/support/archive_fixture.h"
#include "tests/support/os_support.h"

namespace palvorn::config::macho {
namespace {

namespace fs = std::filesystem;

const char TRUNCATED[] =
    "The packaged resources are incomplete: the PalVorn executable is truncated. Download "
    "PalVorn again.";

// Small programs linked by zig for macOS (tests/macho/make-fixtures): the arm64 one carries
// the linker's ad-hoc signature, the x86_64 ones none.
std::string fixture(const std::string& name) {
  std::optional<std::string> bytes =
      platform::read_file_if_readable(fs::path(PALVORN_SOURCE_DIR) / "tests/macho" / name);
  if (!bytes) throw std::runtime_error("missing fixture " + name);
  return *bytes;
}

std::vector<ArchiveEntry> sample_entries() {
  return {{"dist/palvorn-config.json", "{\"mode\": \"production\"}\n"},
          {"dist/palvorn.production.js", std::string(20000, 'b')},
          {"certs/ca-bundle.pem", "pem"}};
}

std::string packed(const std::string& image) {
  return pack(
      image, [](std::uint64_t at) { return build_resource_archive(sample_entries(), at); },
      "palvorn");
}

// The problems of every slice, one line each, empty when all are sound.
std::string problems(std::string_view file) {
  std::string out;
  for (const SliceCheck& check : verify_signatures(file)) {
    for (const std::string& problem : check.problems) {
      out += check.architecture + ": " + problem + "\n";
    }
  }
  return out;
}

struct Slice64 {
  std::string_view bytes;
  SliceLayout layout;
};

// The slices of `file`, which must outlive them.
std::vector<Slice64> slices_of(std::string_view file) {
  std::vector<Slice64> out;
  const std::optional<Slices> slices = parse_slices(file.substr(0, 4096), file.size());
  for (const Slice& slice : slices->slices) {
    const std::string_view bytes = file.substr(slice.offset, slice.size);
    out.push_back({bytes, *parse_layout(bytes)});
  }
  return out;
}

std::string main_code_directory_blob(const Slice64& slice) {
  const auto blobs = parse_superblob(
      slice.bytes.substr(slice.layout.signature_offset, slice.layout.signature_size));
  for (const Blob& blob : *blobs) {
    if (blob.type == CSSLOT_CODEDIRECTORY) return blob.bytes;
  }
  return {};
}

std::optional<CodeDirectory> main_code_directory(const Slice64& slice) {
  return parse_code_directory(main_code_directory_blob(slice));
}

struct MachoArchiveTest : test_support::ArchiveFileTest {
  void expect_sample_archive(const std::string& bytes, const std::string& what) {
    const auto archive = ResourceArchive::open(write("packed", bytes));
    ASSERT_TRUE(archive.has_value()) << what;
    const auto expected = sample_entries();
    ASSERT_EQ(archive->entries().size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(archive->entries()[i].name, expected[i].name) << what;
      EXPECT_EQ(archive->data(archive->entries()[i]), expected[i].data) << what;
    }
  }
};

TEST_F(MachoArchiveTest, PackedFilesCarryTheArchiveUnderASignatureThatCoversIt) {
  struct Case {
    const char* fixture;
    std::vector<std::string> architectures;
  };
  const Case cases[] = {
      {"hello-arm64", {"arm64"}},
      {"hello-x86_64", {"x86_64"}},
      {"hello-universal", {"x86_64", "arm64"}},
  };
  for (const Case& c : cases) {
    const std::string image = fixture(c.fixture);
    EXPECT_FALSE(ResourceArchive::open(write("plain", image)).has_value()) << c.fixture;
    const std::string file = packed(image);
    EXPECT_EQ(problems(file), "") << c.fixture;
    const std::vector<SliceCheck> checks = verify_signatures(file);
    ASSERT_EQ(checks.size(), c.architectures.size()) << c.fixture;
    const std::vector<Slice64> slices = slices_of(file);
    for (std::size_t i = 0; i < checks.size(); ++i) {
      EXPECT_EQ(checks[i].architecture, c.architectures[i]) << c.fixture;
      // Every byte before the signature, the archive included, is hashed in 4096-byte pages.
      EXPECT_EQ(checks[i].code_limit, slices[i].layout.signature_offset) << c.fixture;
      EXPECT_EQ(checks[i].pages, (checks[i].code_limit + 4095) / 4096) << c.fixture;
      EXPECT_EQ(slices[i].layout.linkedit_offset + slices[i].layout.linkedit_size,
                slices[i].bytes.size())
          << c.fixture;
      // A slice taken out of the universal file keeps its archive: its offsets count from the
      // slice's own start.
      expect_sample_archive(std::string(slices[i].bytes), c.fixture + std::string(" slice"));
    }
    expect_sample_archive(file, c.fixture);
  }
}

TEST_F(MachoArchiveTest, SignaturesKeepTheLinkersIdentityOrGetOne) {
  const std::string universal = packed(fixture("hello-universal"));
  const std::vector<Slice64> slices = slices_of(universal);
  for (const Slice64& slice : slices) {
    const auto cd = main_code_directory(slice);
    ASSERT_TRUE(cd.has_value());
    // The unsigned x86_64 slice takes the identifier of the signed arm64 one.
    EXPECT_EQ(cd->identifier, "hello-arm64");
    EXPECT_EQ(cd->special_slots, 0u);
    EXPECT_EQ(cd->hash_type, HASH_SHA256);
    EXPECT_EQ(cd->page_shift, 12);
  }
  const std::string thin = packed(fixture("hello-x86_64"));
  EXPECT_EQ(main_code_directory(slices_of(thin)[0])->identifier, "palvorn");
  // The new signature's fixed fields are the linker's: version and flags (ad-hoc,
  // linker-signed), hash size, type and platform, and the executable segment (its own __TEXT,
  // as the main binary).
  const std::string arm64 = fixture("hello-arm64");
  const std::string linker = main_code_directory_blob(slices_of(arm64)[0]);
  const std::string fresh = main_code_directory_blob(slices[0]);
  EXPECT_EQ(fresh.substr(cd::VERSION, 8), linker.substr(cd::VERSION, 8));
  EXPECT_EQ(fresh.substr(cd::HASH_SIZE, 3), linker.substr(cd::HASH_SIZE, 3));
  EXPECT_EQ(fresh.substr(cd::EXEC_SEG_FLAGS, 8), linker.substr(cd::EXEC_SEG_FLAGS, 8));
  EXPECT_EQ(read_be(fresh, cd::EXEC_SEG_BASE, 8), slices[0].layout.text_offset);
  EXPECT_EQ(read_be(fresh, cd::EXEC_SEG_LIMIT, 8), slices[0].layout.text_size);
}

// The check agrees with the linker: its own signature passes, and every kind of change fails.
TEST_F(MachoArchiveTest, TheCheckRefusesEveryChangeToASignedSlice) {
  EXPECT_EQ(problems(fixture("hello-arm64")), "");
  const std::string universal = packed(fixture("hello-universal"));
  const std::vector<Slice64> slices = slices_of(universal);
  const std::size_t x86 = static_cast<std::size_t>(slices[0].bytes.data() - universal.data());
  const std::size_t arm = static_cast<std::size_t>(slices[1].bytes.data() - universal.data());
  const std::uint64_t arm_signature = slices[1].layout.signature_offset;
  struct Case {
    const char* what;
    std::size_t at;
    std::string problem;
  };
  const Case cases[] = {
      {"the Mach-O header", x86 + 0, "x86_64: its Mach-O header or load commands are damaged\n"},
      {"a load command", x86 + 40,
       "x86_64: the CodeDirectory: page 0 (bytes 0 to 4095) does "
       "not match its hash\n"},
      {"the archive's bundle", arm + 16384 + 2000,
       "arm64: the CodeDirectory: page 4 (bytes 16384 to 20479) does not match its hash\n"},
      {"the last byte before the signature", arm + arm_signature - 1,
       "arm64: the CodeDirectory: page " + std::to_string((arm_signature - 1) / 4096) + " (bytes " +
           std::to_string((arm_signature - 1) / 4096 * 4096) + " to " +
           std::to_string(arm_signature - 1) + ") does not match its hash\n"},
  };
  for (const Case& c : cases) {
    std::string changed = universal;
    changed[c.at] = static_cast<char>(changed[c.at] ^ 0x01);
    EXPECT_EQ(problems(changed), c.problem) << c.what;
  }
  // A page hash itself, the last byte of the arm64 signature's CodeDirectory.
  std::string changed = universal;
  const auto cd = main_code_directory(slices[1]);
  const std::size_t last_hash =
      arm + arm_signature + 20 + cd->hash_offset + (cd->code_slots - 1) * cd->hash_size;
  changed[last_hash] ^= 0x01;
  EXPECT_EQ(problems(changed).find("arm64: the CodeDirectory: page " +
                                   std::to_string(cd->code_slots - 1)),
            0u);
  EXPECT_EQ(problems(fixture("hello-x86_64")), "x86_64: it has no code signature\n");
  const std::string thin = packed(fixture("hello-arm64"));
  EXPECT_EQ(problems(thin + "x"),
            "arm64: 1 byte follows the code signature, which no hash covers\n");
  EXPECT_EQ(problems(universal + "appended"),
            "arm64: 8 bytes follow the last slice, which no signature covers\n");
}

// A download that stopped early is refused as incomplete wherever it stopped; the headers of
// the slices and the universal table say how long the file must be.
TEST_F(MachoArchiveTest, CutCopiesAreIncomplete) {
  const std::string universal = packed(fixture("hello-universal"));
  const std::string thin = packed(fixture("hello-arm64"));
  const std::vector<Slice64> slices = slices_of(universal);
  const std::size_t arm = static_cast<std::size_t>(slices[1].bytes.data() - universal.data());
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"universal without its last byte", universal.substr(0, universal.size() - 1)},
      {"universal cut inside the arm64 archive", universal.substr(0, arm + 20000)},
      {"universal cut after the x86_64 slice", universal.substr(0, arm)},
      {"universal cut inside the x86_64 slice", universal.substr(0, 4096 + 3000)},
      {"unpacked universal without its last byte",
       fixture("hello-universal").substr(0, fixture("hello-universal").size() - 1)},
      {"thin without its last byte", thin.substr(0, thin.size() - 1)},
      {"thin cut inside its signature",
       thin.substr(0, slices_of(thin)[0].layout.signature_offset + 10)},
      {"thin cut inside its archive", thin.substr(0, 20000)},
      {"thin cut inside its load commands", thin.substr(0, 300)},
      {"unpacked thin cut in half", fixture("hello-arm64").substr(0, 8000)},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(c.bytes), TRUNCATED) << c.what;
}

TEST_F(MachoArchiveTest, PackRefusesSlicesItCannotSign) {
  struct Case {
    const char* what;
    std::string image;
    std::string error;
  };
  const std::string universal = fixture("hello-universal");
  // Load commands that leave a gap before the end their header gives: a command put at that
  // end would not follow the others.
  std::string gap = fixture("hello-x86_64");
  write_le(gap, 20, read_le(gap, 20, 4) + 4, 4);
  const Case cases[] = {
      {"load commands shorter than their header says", gap,
       "cannot pack the x86_64 slice: it is no 64-bit Mach-O image"},
      {"an unsigned slice without room for the signature's command", fixture("hello-x86_64-nopad"),
       "cannot pack the x86_64 slice: it has no code signature and no room for one in its load "
       "commands (link it with -headerpad_max_install_names)"},
      {"a universal table past the end of the file", universal.substr(0, universal.size() - 10),
       "the universal table reaches past the end of the file"},
      {"a file that is no Mach-O", std::string(5000, 'x'), "not a Mach-O executable"},
  };
  for (const Case& c : cases) {
    try {
      packed(c.image);
      ADD_FAILURE() << c.what << ": packed";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace palvorn::config::macho
