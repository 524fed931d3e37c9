// Keeps the shipped Linux executables within their glibc baseline (GLIBC_2.34) although they
// are built on a newer glibc with the C++ runtime linked statically. The static unwinder of GCC
// (libgcc_eh) finds a frame's unwind tables with `_dl_find_object`, which glibc has only since
// 2.35, and has no other way once it was built against a glibc that has it. This definition,
// linked into the executable itself, takes the place of glibc's: it finds the loaded object
// that holds the address by walking the program headers (`dl_iterate_phdr`, in glibc for long),
// as the unwinder did before that function existed. The mapping and the unwind data are filled
// in; the link map, which the unwinder does not read, is left null.
//
// Built into the executables that link the runtime statically and into the unit tests, which
// compare it with glibc's (CMakeLists.txt), never into the core library.
#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

// The targets whose unwinder also reads a data-relative base (i386 among them) would need it
// filled in.
#if DLFO_STRUCT_HAS_EH_DBASE
#error "_dl_find_object here fills in no dlfo_eh_dbase"
#endif

namespace {

struct Search {
  std::uintptr_t address;
  dl_find_object* result;
};

// Fills in the result and stops the walk when `info` describes the object that maps the address.
int visit(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  const std::uintptr_t page = ::getauxval(AT_PAGESZ);
  // The object's mapping, as glibc records it: from the first loaded page to the end of the
  // last segment.
  std::uintptr_t start = UINTPTR_MAX;
  std::uintptr_t end = 0;
  void* eh_frame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_LOAD) {
      start = std::min(start, begin & ~(page - 1));
      end = std::max(end, begin + header.p_memsz);
    } else if (header.p_type == DLFO_EH_SEGMENT_TYPE) {
      eh_frame = reinterpret_cast<void*>(begin);
    }
  }
  if (search->address < start || search->address >= end) return 0;
  std::memset(search->result, 0, sizeof *search->result);
  search->result->dlfo_map_start = reinterpret_cast<void*>(start);
  search->result->dlfo_map_end = reinterpret_cast<void*>(end);
  search->result->dlfo_eh_frame = eh_frame;
  return 1;
}

}  // namespace

// glibc's contract: 0 and the object's data when a loaded object maps `address`, else -1.
// Hidden: the executable's own unwinder binds to it when linked, and the libraries loaded at
// run time keep glibc's.
extern "C" __attribute__((visibility("hidden"))) int _dl_find_object(
    void* address, dl_find_object* result) noexcept {
  Search search{reinterpret_cast<std::uintptr_t>(address), result};
  return ::dl_iterate_phdr(visit, &search) != 0 ? 0 : -1;
}
