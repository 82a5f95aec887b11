#include "memory/allocation_guard.h"

#include "base/error.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string>

// The sanitizers' allocators must see every allocation as it is made: there, nothing is
// watched and a guard only holds its reservations.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NIJIORI_WATCH_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NIJIORI_WATCH_ALLOCATIONS 0
#endif
#endif
#if !defined(NIJIORI_WATCH_ALLOCATIONS)
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define NIJIORI_WATCH_ALLOCATIONS 1
#else
#define NIJIORI_WATCH_ALLOCATIONS 0
#endif
#endif

#if NIJIORI_WATCH_ALLOCATIONS
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace nijiori {

namespace {

// Growth beyond what a guard holds is reserved in steps of at least this much, so that a
// library taking many small blocks past its reservation does not go to the budget for each.
constexpr uint64_t GROWTH_STEP = uint64_t(1) << 20;
constexpr uint64_t ALLOCATOR_ROUNDING = 4096;

thread_local AllocationGuard* current_guard [[gnu::tls_model("initial-exec")]] = nullptr;

#if NIJIORI_WATCH_ALLOCATIONS

// The allocator the library would have called: the first definition in the program's search
// order (the C library's, or a memory profiler's preloaded one).
struct Allocator {
    void* (*malloc)(size_t) = nullptr;
    void* (*calloc)(size_t, size_t) = nullptr;
    void* (*realloc)(void*, size_t) = nullptr;
    void (*free)(void*) = nullptr;
};
Allocator real;

void* counted_malloc(size_t bytes)
{
    AllocationGuard* const guard = current_guard;
    if (!guard)
        return real.malloc(bytes);
    if (!guard->make_room(bytes))
        return nullptr;
    void* const block = real.malloc(bytes);
    if (block)
        guard->counted(malloc_usable_size(block));
    return block;
}

void* counted_calloc(size_t count, size_t size)
{
    AllocationGuard* const guard = current_guard;
    if (!guard || (count != 0 && size > SIZE_MAX / count))
        return real.calloc(count, size);
    if (!guard->make_room(count * size))
        return nullptr;
    void* const block = real.calloc(count, size);
    if (block)
        guard->counted(malloc_usable_size(block));
    return block;
}

void* counted_realloc(void* old_block, size_t bytes)
{
    AllocationGuard* const guard = current_guard;
    if (!guard)
        return real.realloc(old_block, bytes);
    size_t const old_bytes = old_block ? malloc_usable_size(old_block) : 0;
    if (bytes > old_bytes && !guard->make_room(bytes - old_bytes))
        return nullptr;
    void* const block = real.realloc(old_block, bytes);
    if (block || bytes == 0) { // realloc(p, 0) frees p
        guard->released(old_bytes);
        if (block)
            guard->counted(malloc_usable_size(block));
    }
    return block;
}

void counted_free(void* block)
{
    if (AllocationGuard* const guard = current_guard; guard && block)
        guard->released(malloc_usable_size(block));
    real.free(block);
}

void* counting_function(std::string_view symbol)
{
    if (symbol == "malloc")
        return reinterpret_cast<void*>(&counted_malloc);
    if (symbol == "calloc")
        return reinterpret_cast<void*>(&counted_calloc);
    if (symbol == "realloc")
        return reinterpret_cast<void*>(&counted_realloc);
    if (symbol == "free")
        return reinterpret_cast<void*>(&counted_free);
    return nullptr;
}

#if defined(__x86_64__)
constexpr uint32_t JUMP_SLOT = R_X86_64_JUMP_SLOT;
constexpr uint32_t GLOB_DAT = R_X86_64_GLOB_DAT;
#else
constexpr uint32_t JUMP_SLOT = R_AARCH64_JUMP_SLOT;
constexpr uint32_t GLOB_DAT = R_AARCH64_GLOB_DAT;
#endif

// A loaded library's relocation tables, as its dynamic section gives them (the ELF gABI,
// "Dynamic Section"). The dynamic linker has already turned most addresses in it into
// absolute ones; an address still below the load address is relative to it.
struct LoadedLibrary {
    ElfW(Addr) base = 0;
    ElfW(Sym) const* symbols = nullptr;
    char const* names = nullptr;
    std::span<ElfW(Rela) const> tables[2];
    ElfW(Addr) relro_start = 0; // what the dynamic linker made read-only after relocating
    ElfW(Addr) relro_end = 0;

    template <typename T>
    T const* at(ElfW(Addr) address) const
    {
        return reinterpret_cast<T const*>(address < base ? base + address : address);
    }
};

std::optional<LoadedLibrary> read_library(dl_phdr_info const& info)
{
    LoadedLibrary library;
    library.base = info.dlpi_addr;
    ElfW(Dyn) const* dynamic = nullptr;
    for (size_t i = 0; i < info.dlpi_phnum; ++i) {
        ElfW(Phdr) const& header = info.dlpi_phdr[i];
        if (header.p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<ElfW(Dyn) const*>(library.base + header.p_vaddr);
        if (header.p_type == PT_GNU_RELRO) {
            library.relro_start = library.base + header.p_vaddr;
            library.relro_end = library.relro_start + header.p_memsz;
        }
    }
    if (!dynamic)
        return std::nullopt;
    ElfW(Addr) plt = 0, plt_bytes = 0, rela = 0, rela_bytes = 0;
    bool plt_is_rela = true;
    for (ElfW(Dyn) const* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
        case DT_SYMTAB:
            library.symbols = library.at<ElfW(Sym)>(entry->d_un.d_ptr);
            break;
        case DT_STRTAB:
            library.names = library.at<char>(entry->d_un.d_ptr);
            break;
        case DT_JMPREL:
            plt = entry->d_un.d_ptr;
            break;
        case DT_PLTRELSZ:
            plt_bytes = entry->d_un.d_val;
            break;
        case DT_PLTREL:
            plt_is_rela = entry->d_un.d_val == DT_RELA;
            break;
        case DT_RELA:
            rela = entry->d_un.d_ptr;
            break;
        case DT_RELASZ:
            rela_bytes = entry->d_un.d_val;
            break;
        }
    }
    if (!library.symbols || !library.names || !plt_is_rela)
        return std::nullopt;
    if (plt)
        library.tables[0] = { library.at<ElfW(Rela)>(plt), plt_bytes / sizeof(ElfW(Rela)) };
    if (rela)
        library.tables[1] = { library.at<ElfW(Rela)>(rela), rela_bytes / sizeof(ElfW(Rela)) };
    return library;
}

void write_slot(LoadedLibrary const& library, ElfW(Addr) slot, void* function)
{
    bool const read_only = slot >= library.relro_start && slot < library.relro_end;
    auto const page_size = ElfW(Addr)(sysconf(_SC_PAGESIZE));
    void* const page = reinterpret_cast<void*>(slot & ~(page_size - 1));
    if (read_only && mprotect(page, page_size, PROT_READ | PROT_WRITE) != 0)
        return;
    __atomic_store_n(reinterpret_cast<void**>(slot), function, __ATOMIC_RELEASE);
    if (read_only)
        mprotect(page, page_size, PROT_READ);
}

// Points the library's slots for the allocation functions at the counting ones; true when it
// had any.
bool watch(dl_phdr_info const& info)
{
    std::optional<LoadedLibrary> const library = read_library(info);
    if (!library)
        return false;
    bool found = false;
    for (std::span<ElfW(Rela) const> table : library->tables) {
        for (ElfW(Rela) const& relocation : table) {
            uint32_t const type = ELF64_R_TYPE(relocation.r_info);
            if (type != JUMP_SLOT && type != GLOB_DAT)
                continue;
            ElfW(Sym) const& symbol = library->symbols[ELF64_R_SYM(relocation.r_info)];
            if (void* const function = counting_function(library->names + symbol.st_name)) {
                write_slot(*library, library->base + relocation.r_offset, function);
                found = true;
            }
        }
    }
    return found;
}

struct WatchRequest {
    std::string_view prefix;
    bool watched = false;
};

int watch_matching(dl_phdr_info* info, size_t, void* data)
{
    auto& request = *static_cast<WatchRequest*>(data);
    std::string_view path = info->dlpi_name ? info->dlpi_name : "";
    std::string_view const file = path.substr(path.rfind('/') + 1);
    if (file.starts_with(request.prefix))
        request.watched = watch(*info) || request.watched;
    return 0;
}

bool find_allocator()
{
    real.malloc = reinterpret_cast<void* (*)(size_t)>(dlsym(RTLD_DEFAULT, "malloc"));
    real.calloc = reinterpret_cast<void* (*)(size_t, size_t)>(dlsym(RTLD_DEFAULT, "calloc"));
    real.realloc = reinterpret_cast<void* (*)(void*, size_t)>(dlsym(RTLD_DEFAULT, "realloc"));
    real.free = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "free"));
    return real.malloc && real.calloc && real.realloc && real.free;
}

#endif

}

AllocationGuard::AllocationGuard(std::string_view what)
    : m_what(what)
    , m_previous(current_guard)
{
    current_guard = this;
}

AllocationGuard::~AllocationGuard()
{
    current_guard = m_previous;
}

void AllocationGuard::reserve_at_least(uint64_t bytes)
{
    if (bytes <= m_reserved)
        return;
    m_reservations.push_back(reserve_memory(m_what, bytes - m_reserved));
    m_reserved = bytes;
}

bool AllocationGuard::counting()
{
    return NIJIORI_WATCH_ALLOCATIONS;
}

bool AllocationGuard::make_room(size_t requested) noexcept
{
    // The allocator gives a little more than asked for (glibc: up to 23 bytes more for a small
    // block, up to a page for a mapped one), and what it gives is what is counted.
    uint64_t const bytes = uint64_t(requested) + ALLOCATOR_ROUNDING;
    if (m_held + bytes <= m_reserved)
        return true;
    if (m_refusal)
        return false; // a decode refused its memory stays refused
    uint64_t const need = m_held + bytes - m_reserved;
    try {
        try {
            reserve_at_least(m_reserved + std::max(need, GROWTH_STEP));
        } catch (Error const&) {
            if (need >= GROWTH_STEP)
                throw;
            reserve_at_least(m_reserved + need);
        }
        return true;
    } catch (Error const& refusal) {
        try {
            m_refusal = refusal.what();
        } catch (...) { }
    } catch (...) { }
    return false;
}

void AllocationGuard::counted(size_t bytes) noexcept
{
    m_held += bytes;
    m_peak = std::max(m_peak, m_held);
}

void AllocationGuard::released(size_t bytes) noexcept
{
    // A block the library took before the guard was made counts as nothing.
    m_held -= std::min<uint64_t>(m_held, bytes);
}

AllocationGuard* AllocationGuard::current() noexcept
{
    return current_guard;
}

bool watch_library_allocations(std::initializer_list<std::string_view> libraries)
{
#if NIJIORI_WATCH_ALLOCATIONS
    static std::mutex mutex;
    static std::vector<std::string> watched;
    static bool const allocator_found = find_allocator();
    std::lock_guard lock(mutex);
    if (!allocator_found)
        return false;
    bool all = true;
    for (std::string_view library : libraries) {
        if (std::ranges::find(watched, library) != watched.end())
            continue;
        WatchRequest request { library };
        dl_iterate_phdr(watch_matching, &request);
        if (request.watched) {
            watched.emplace_back(library);
        } else {
            all = false;
        }
    }
    return all;
#else
    (void)libraries;
    return false;
#endif
}

}
