// Arbitrary bytes as a hard-disk file: finding the partitions, naming their
// volumes and choosing one end with partitions or a reason, never with a
// read outside the file; so do opening each partition's volume through
// amiga::open, finding, reading and rewriting files in it and checking it,
// whose changes lie inside the partition, whole blocks in order. An input of odd length gets the checksums of its
// first sectors that carry an RDSK or PART tag made right first, so that the
// search gets past them to the fields.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "amiga/rdb.h"
#include "amiga/volume.h"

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

class Input final : public Device {
public:
    explicit Input(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, std::span<std::byte> out, std::string& why) override
    {
        if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
            why = "past the end";
            return false;
        }
        if (!out.empty())
            std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return true;
    }

private:
    const std::vector<std::uint8_t>& bytes_;
};

// The files of the seeds and a name that is in none.
constexpr const char* names[] = {"PHIL_03", "PHIL_10", "phil_10", "PHIL_45"};

void exercise(Device& device, std::string inner, std::uint64_t from, std::uint64_t length)
{
    std::unique_ptr<Volume> volume;
    std::string why;
    if (!amiga::open(device, inner, volume, why)) {
        require(!why.empty(), "a refused volume has a reason");
        return;
    }
    for (const std::string& folder : {inner, std::string()}) {
        for (const char* name : names) {
            VolumeFile f;
            bool found = false;
            if (!volume->find(folder, name, f, found, why) || !found)
                continue;
            // Hostile sizes are read in part only.
            std::vector<std::byte> data(std::min<std::uint64_t>(f.size, 1U << 16));
            if (!volume->read(f, 0, data, why))
                require(!why.empty(), "a failed read has a reason");
            if (data.size() == f.size && !volume->write(folder, name, data, 1766707200, why))
                require(!why.empty(), "a failed write has a reason");
        }
    }
    if (!volume->check(why))
        require(!why.empty(), "a failed check has a reason");
    const std::vector<Change> changes = volume->changes();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Change& c = changes[i];
        require(!c.bytes.empty() && c.offset >= from && c.offset + c.bytes.size() <= from + length,
                "a change inside the volume", c.offset);
        require(i == 0 || changes[i - 1].offset + changes[i - 1].bytes.size() <= c.offset, "changes in order",
                c.offset);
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

    Input device(disk);
    rdb::Disk found;
    std::string why;
    if (!rdb::read_disk(read, disk.size(), found, why)) {
        require(!why.empty(), "a refused disk has a reason");
        exercise(device, "Kaldorim/DATA", 0, disk.size());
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
        if (found.rigid)
            exercise(device, p.drive + "/Kaldorim/DATA", p.offset, p.length);
    }
    if (!found.rigid)
        exercise(device, "Kaldorim/DATA", 0, disk.size());
    return 0;
}
