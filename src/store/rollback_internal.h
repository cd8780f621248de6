// What the rollback journal's writing and its recovery share: the buffer's
// size, the handle closer, the image's identity, the folder sync and the
// putting back of old bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/fileio.h"
#include "store/io_ops.h"
#include "store/rollback.h"

namespace kaldoc::detail {

// Journals are written and read through a buffer of this size, whatever
// they hold.
inline constexpr std::size_t chunk = 65536;

// Closes a handle when it goes; a handle only read from has nothing to lose.
class Closer {
public:
    explicit Closer(Handle& file) : file_(file) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer()
    {
        if (file_ != os::none)
            os::close(file_);
    }

private:
    Handle& file_;
};

inline bool sync_folder(const std::string& path)
{
    const std::string dir = folder_of(path);
    os::Dir folder;
    if (!sys_open_dir(dir, folder)) {
        error(dir, reason());
        return false;
    }
    const bool ok = sys_sync_dir(folder, dir);
    if (!ok)
        error(dir, reason());
    os::close_dir(folder);
    return ok;
}

struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
};

inline bool identity_of(Handle file, const std::string& path, Identity& id)
{
    os::Info info;
    if (!os::info(file, info) || !os::file_id(file, id.device, id.inode)) {
        error(path, reason());
        return false;
    }
    if (info.kind != os::Kind::file) {
        error(path, "not a regular file");
        return false;
    }
    id.size = info.size;
    return true;
}

// The journal's old bytes back into the image, the image synced. The
// journal was checked, or written by this run.
bool put_back(Handle journal, const std::string& jpath, Handle image, const std::string& ipath,
              std::uint64_t ranges);

} // namespace kaldoc::detail
