// Arbitrary bytes as a hard-disk file: finding the partitions, naming their
// volumes and choosing one end with partitions or a reason, never with a
// read outside the file. An input of odd length gets the checksums of its
// first sectors that carry an RDSK or PART tag made right first, so that the
// search gets past them to the fields.
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "amiga/rdb.h"

using namespace kaldoc;
using kaldoc::fuzz::require;

namespace {

std::uint32_t long_at(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void seal(std::vector<std::uint8_t>& disk)
{
    for (std::size_t at = 0; at + rdb::sector <= disk.size() && at < 64 * rdb::sector; at += rdb::sector) {
        std::uint8_t* s = disk.data() + at;
        const std::uint32_t id = long_at(s);
        const std::uint32_t longs = long_at(s + 4);
        if ((id != rdb::id_rdsk && id != rdb::id_part) || longs < 3 || longs > rdb::sector / 4)
            continue;
        std::memset(s + 8, 0, 4);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < longs; ++i)
            sum += long_at(s + 4 * i);
        const std::uint32_t fix = 0u - sum;
        for (int i = 0; i < 4; ++i)
            s[8 + i] = static_cast<std::uint8_t>(fix >> (24 - 8 * i));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> disk(data, data + size);
    if (size % 2 == 1)
        seal(disk);
    const rdb::Reader read = [&disk](std::uint64_t offset, std::span<std::byte> out) {
        require(offset <= disk.size() && out.size() <= disk.size() - offset, "a read inside the file", offset);
        std::memcpy(out.data(), disk.data() + offset, out.size());
        return true;
    };

    rdb::Disk found;
    std::string why;
    if (!rdb::read_disk(read, disk.size(), found, why)) {
        require(!why.empty(), "a refused disk has a reason");
        return 0;
    }
    require(found.partitions.size() <= rdb::max_partitions, "a bounded partition list");
    for (const rdb::Partition& p : found.partitions) {
        require(p.length > 0 && p.offset <= disk.size() && p.length <= disk.size() - p.offset,
                "a partition inside the file", p.offset);
        require(p.block_size >= rdb::min_block_size && p.block_size <= rdb::max_block_size &&
                    (p.block_size & (p.block_size - 1)) == 0,
                "an allowed block size", p.block_size);
        require(rdb::root_block(p) < p.blocks(), "the root inside its partition");
    }
    rdb::name_volumes(read, found);
    for (const rdb::Partition& p : found.partitions) {
        require(p.volume.size() <= 30, "a volume name of at most 30 characters");
        for (const std::string& name : {p.drive, p.volume}) {
            std::size_t index = 0;
            std::string reason;
            const bool chosen = rdb::choose(found, name, index, reason);
            require(chosen ? index < found.partitions.size() : !reason.empty(), "a choice or a reason");
        }
    }
    return 0;
}
