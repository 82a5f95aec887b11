#pragma once

#include "files/byte_sink.h"

#include <functional>
#include <string>

namespace nijiori {

// The ways of giving a new file its name without ever replacing another, best first. Each
// falls back to the next where the file system or the system cannot do it.
enum class SaveMethod {
    // Written with no name at all (O_TMPFILE), then linked through /proc/self/fd (linkat).
    // Needs /proc and a file system with hard links.
    AnonymousLink,
    // Written under a hidden temporary name in the folder, then hard-linked (link) under
    // the final name; the temporary name is removed whatever happens.
    TemporaryLink,
    // As TemporaryLink, but moved with renameat2(RENAME_NOREPLACE), which needs no hard
    // links (FAT, exFAT and some network file systems have none).
    TemporaryRename,
    // The final name itself, created with O_CREAT | O_EXCL and removed if writing fails.
    // The one way that shows a half-written file while it works; the last resort.
    ExclusiveCreate,
};

// Writes one file's whole content to the sink it is given.
using FileContent = std::function<void(ByteSink const& out)>;

// Writes `content` as a new file in `folder` and returns the name it got: `name` when it
// is free, otherwise name_2, name_3, ... (before the suffix). The content is flushed to disk
// before the file gets its name, by a call that fails rather than replaces, so an existing
// file is never touched and a failure part-way leaves nothing behind. Methods are tried
// from `first` on; when one turns out not to work here only after the content was written,
// the next writes it again, so `content` must give the same bytes each time. Throws Error
// naming the folder or file.
std::string write_new_file(std::string const& folder, std::string const& name, FileContent const& content,
    SaveMethod first = SaveMethod::AnonymousLink);

}
