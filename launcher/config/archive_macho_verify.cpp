// The signature check of archive_macho.h: every page hash of every CodeDirectory of every slice
// is recomputed, and the hashes must cover each byte of the slice before the signature.
#include <algorithm>

#include "launcher/config/archive_macho.h"
#include "launcher/config/archive_macho_blobs.h"
#include "launcher/platform/errors.h"

namespace palvorn::config::macho {

namespace {

// More wrong pages than this are summed up in one line.
constexpr std::size_t PAGES_LISTED = 5;

std::string text(std::uint64_t value) { return std::to_string(value); }

void check_code_directory(const Blob& blob, const std::vector<Blob>& blobs, std::string_view slice,
                          std::uint64_t signature_at, SliceCheck& check) {
  const std::string which =
      blob.type == CSSLOT_CODEDIRECTORY ? "the CodeDirectory" : "an alternate CodeDirectory";
  const std::optional<CodeDirectory> fields = parse_code_directory(blob.bytes);
  if (!fields) {
    check.problems.push_back(which + " is damaged");
    return;
  }
  if (hash_size(fields->hash_type) != fields->hash_size) {
    check.problems.push_back(which + " uses hash type " + text(fields->hash_type) + " with " +
                             text(fields->hash_size) +
                             "-byte hashes, which this "
                             "check does not know");
    return;
  }
  if (fields->page_shift < 9 || fields->page_shift > 16) {
    check.problems.push_back(which + " has no usable page size");
    return;
  }
  if (fields->code_limit != signature_at) {
    check.problems.push_back(which + " covers " + text(fields->code_limit) +
                             " bytes, but the signature starts at byte " + text(signature_at));
  }
  const std::uint64_t page = std::uint64_t{1} << fields->page_shift;
  const std::uint64_t limit = std::min<std::uint64_t>(fields->code_limit, slice.size());
  if (fields->code_slots != (limit + page - 1) / page) {
    check.problems.push_back(which + " has " + text(fields->code_slots) + " page hashes for " +
                             text(limit) + " bytes");
    return;
  }
  std::size_t wrong = 0;
  for (std::uint64_t i = 0; i < fields->code_slots; ++i) {
    const std::string_view data =
        slice.substr(static_cast<std::size_t>(i * page),
                     static_cast<std::size_t>(std::min(page, limit - i * page)));
    const std::size_t at = static_cast<std::size_t>(fields->hash_offset + i * fields->hash_size);
    if (page_hash(fields->hash_type, data) ==
        std::string_view(blob.bytes).substr(at, fields->hash_size))
      continue;
    if (++wrong <= PAGES_LISTED) {
      check.problems.push_back(which + ": page " + text(i) + " (bytes " + text(i * page) + " to " +
                               text(i * page + data.size() - 1) + ") does not match its hash");
    }
  }
  if (wrong > PAGES_LISTED) {
    check.problems.push_back(which + ": " + text(wrong - PAGES_LISTED) +
                             " more pages do not match their hashes");
  }
  // The special slots hash the signature's other blobs: slot n lies n hashes before the code.
  for (const Blob& other : blobs) {
    if (other.type == 0 || other.type > fields->special_slots) continue;
    const std::size_t at =
        static_cast<std::size_t>(fields->hash_offset - other.type * fields->hash_size);
    if (page_hash(fields->hash_type, other.bytes) !=
        std::string_view(blob.bytes).substr(at, fields->hash_size)) {
      check.problems.push_back(which + ": special slot " + text(other.type) +
                               " does not match its blob");
    }
  }
  if (blob.type == CSSLOT_CODEDIRECTORY) {
    check.code_limit = fields->code_limit;
    check.pages = fields->code_slots;
  }
}

void check_slice(std::string_view slice, SliceCheck& check) {
  const std::optional<SliceLayout> layout = parse_layout(slice);
  if (!layout) {
    check.problems.push_back("its Mach-O header or load commands are damaged");
    return;
  }
  if (layout->signature_command == 0) {
    check.problems.push_back("it has no code signature");
    return;
  }
  const std::uint64_t signature_end = layout->signature_offset + layout->signature_size;
  if (signature_end > slice.size()) {
    check.problems.push_back("its code signature reaches past the end of the slice");
    return;
  }
  if (signature_end < slice.size()) {
    const std::uint64_t after = slice.size() - signature_end;
    check.problems.push_back(text(after) + (after == 1 ? " byte follows" : " bytes follow") +
                             " the code signature, which no hash covers");
  }
  if (layout->linkedit_command == 0 ||
      layout->linkedit_offset + layout->linkedit_size != signature_end) {
    check.problems.push_back("its __LINKEDIT segment does not end with the code signature");
  }
  const auto blobs =
      parse_superblob(slice.substr(static_cast<std::size_t>(layout->signature_offset),
                                   static_cast<std::size_t>(layout->signature_size)));
  if (!blobs) {
    check.problems.push_back("its code signature is damaged");
    return;
  }
  if (std::none_of(blobs->begin(), blobs->end(),
                   [](const Blob& b) { return b.type == CSSLOT_CODEDIRECTORY; })) {
    check.problems.push_back("its code signature has no CodeDirectory");
  }
  for (const Blob& blob : *blobs) {
    if (is_code_directory(blob.type)) {
      check_code_directory(blob, *blobs, slice, layout->signature_offset, check);
    }
  }
}

}  // namespace

std::vector<SliceCheck> verify_signatures(std::string_view file) {
  const std::optional<Slices> slices = parse_slices(file.substr(0, 4096), file.size());
  if (!slices) throw Error("not a Mach-O file");
  std::vector<SliceCheck> checks;
  std::uint64_t previous_end = 0;
  for (const Slice& slice : slices->slices) {
    SliceCheck& check = checks.emplace_back();
    check.architecture = architecture_name(slice.cpu_type);
    if (slice.offset + slice.size > file.size()) {
      check.problems.push_back("the universal table places it past the end of the file");
      continue;
    }
    if (slices->universal) {
      if (slice.align > 20 || slice.offset % (std::uint64_t{1} << slice.align) != 0) {
        check.problems.push_back("it is not aligned as the universal table says");
      }
      if (slice.offset < previous_end) {
        check.problems.push_back("it overlaps the slice before it");
      }
      previous_end = std::max(previous_end, slice.offset + slice.size);
    }
    check_slice(
        file.substr(static_cast<std::size_t>(slice.offset), static_cast<std::size_t>(slice.size)),
        check);
  }
  // Bytes after the last slice belong to no slice, so no signature covers them.
  if (slices->universal && previous_end < file.size()) {
    checks.back().problems.push_back(text(file.size() - previous_end) +
                                     " bytes follow the last slice, which no signature covers");
  }
  return checks;
}

}  // namespace palvorn::config::macho
