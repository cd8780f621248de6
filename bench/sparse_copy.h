// File copying shared by floor and bench, POSIX only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

namespace bench {

// Writes all of `data` at `offset`; false with errno set.
inline bool write_all(int fd, const std::byte* data, std::size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Copies bytes [pos, end) of `in` to the same place in `out`.
inline bool copy_range(int in, int out, off_t pos, off_t end, std::vector<std::byte>& buf)
{
    while (pos < end) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(end - pos, static_cast<off_t>(buf.size())));
        const ssize_t n = ::pread(in, buf.data(), want, pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO; // it shrank meanwhile
            return false;
        }
        if (!write_all(out, buf.data(), static_cast<std::size_t>(n), pos))
            return false;
        pos += n;
    }
    return true;
}

// Copies file `in` into file `out` a 64 KiB buffer at a time and gives it the
// same size. Holes are skipped where the system can say where they are, so
// a sparse file stays sparse: the least work a copy can do.
inline bool sparse_copy(int in, int out)
{
    struct stat st {};
    if (::fstat(in, &st) != 0 || ::ftruncate(out, st.st_size) != 0)
        return false;
    std::vector<std::byte> buf(std::size_t{1} << 16);
    off_t pos = 0;
    while (pos < st.st_size) {
        off_t end = st.st_size;
#ifdef SEEK_DATA
        const off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            return true; // a hole up to the end
        if (data >= 0) {
            pos = data;
            end = ::lseek(in, pos, SEEK_HOLE);
            if (end < 0)
                end = st.st_size;
        }
#endif
        if (!copy_range(in, out, pos, end, buf))
            return false;
        pos = end;
    }
    return true;
}

} // namespace bench
