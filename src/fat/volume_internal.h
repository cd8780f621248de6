// The FAT volume as its parts share it: the geometry from the boot sector,
// the chains and folders the step tracks, and the volume's class.
// volume.cpp finds the volume in its container and reads the boot sector,
// volume_fat.cpp holds the FAT, its chains, the sector cache and overlay,
// volume_folder.cpp looks names up in folders, volume_write.cpp writes and
// checks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fat/layout.h"
#include "store/volume.h"

namespace kaldoc::fat {

// The most entries a folder may have.
inline constexpr std::uint64_t max_folder_entries = 65536;
inline constexpr std::uint64_t root_key = ~std::uint64_t{0};

std::string join(std::string_view folder, std::string_view name);

// A typed name as the 11 bytes of a short entry: DOS's own 8.3 names only,
// upper-cased; false for anything DOS could not hold.
bool short_name(std::string_view name, std::array<std::uint8_t, 11>& out);

// A short entry's name as it is listed; a byte of the DOS code page beyond
// ASCII shows as '?'.
std::string listed_name(const DirEntry& e);

// The numbers of a volume, from its boot sector.
struct Geometry {
    std::uint32_t sector = 0;       // bytes
    std::uint32_t cluster = 0;      // bytes
    std::uint32_t per_cluster = 0;  // sectors
    std::uint32_t fat_start = 0;    // sector
    std::uint32_t fat_sectors = 0;  // of one copy
    std::uint32_t fats = 0;
    std::uint32_t first_fat = 0;    // the copies in use: first_fat .. first_fat + used_fats
    std::uint32_t used_fats = 0;
    std::uint32_t root_start = 0;   // sector of a FAT12/16 root folder
    std::uint32_t root_entries = 0;
    std::uint64_t data_start = 0;   // sector of cluster 2
    std::uint32_t clusters = 0;     // count
    unsigned bits = 0;              // 12, 16, 32
    std::uint32_t root_cluster = 0; // FAT32
    std::uint32_t fsinfo = 0;       // FAT32, 0 without a valid one
};

// What the step knows of one chain: a file's, a folder's or the root's.
struct Tracked {
    std::string path;
    std::uint64_t entry = 0; // where its folder entry lies, root_key for the root
    bool folder = false;
    std::uint64_t size = 0;
    std::vector<std::uint32_t> chain;
};

// A folder as the step walks it: the fixed root of FAT12/16 or a chain.
struct Folder {
    std::string path;
    std::uint64_t key = root_key;
    bool fixed = false;
    std::vector<std::uint32_t> chain;
};

// One place in a folder.
struct Slot {
    bool found = false;
    std::uint64_t at = 0; // byte offset of the entry on the volume
    DirEntry entry{};
    bool free_found = false;
    std::uint64_t free_at = 0;
};

class Fat final : public Volume {
public:
    Fat(std::unique_ptr<Device> window, std::uint64_t base, const Geometry& g)
        : window_(std::move(window)), base_(base), g_(g)
    {
    }

    bool load_fsinfo(std::string& why);

    bool find(std::string_view folder, std::string_view name, VolumeFile& out, bool& found,
              std::string& why) override;

    bool read(const VolumeFile& file, std::uint64_t offset, std::span<std::byte> out, std::string& why) override;

    bool write(std::string_view folder, std::string_view name, std::span<const std::byte> data, std::int64_t when,
               std::string& why) override;

    bool check(std::string& why) override;

    [[nodiscard]] std::vector<Change> changes() const override;

private:
    struct Changed {
        std::vector<std::byte> old;
        std::vector<std::byte> now;
    };

    // A write decided on: where its entry goes, its chain and the clusters
    // it takes.
    struct Plan {
        Folder folder;
        std::array<std::uint8_t, 11> name{};
        Slot slot;
        std::vector<std::uint32_t> chain;
        std::vector<std::uint32_t> fresh;
        std::uint64_t needed = 0;
        bool grow = false;
        std::uint64_t at = 0; // the entry's place
        DirEntry entry{};
    };

    // The planned write into the overlay: folder grown, chain resized, data
    // and entry written, FSInfo brought along.
    bool apply(Plan& p, std::span<const std::byte> data, std::int64_t when, std::string& why);

    static bool fail(const std::string& path, std::string& why)
    {
        why = path + ": " + why;
        return false;
    }

    [[nodiscard]] std::uint64_t cluster_at(std::uint32_t c) const
    {
        return (g_.data_start + static_cast<std::uint64_t>(c - 2) * g_.per_cluster) * g_.sector;
    }

    [[nodiscard]] std::uint32_t first_cluster(const DirEntry& e) const
    {
        return e.cluster_low.get() | (g_.bits == 32 ? std::uint32_t{e.cluster_high.get()} << 16 : 0);
    }

    [[nodiscard]] bool is_end(std::uint32_t v) const
    {
        return v >= (g_.bits == 12 ? 0xFF8U : g_.bits == 16 ? 0xFFF8U : 0x0FFFFFF8U);
    }

    [[nodiscard]] std::uint32_t end_mark() const
    {
        return g_.bits == 12 ? 0xFFFU : g_.bits == 16 ? 0xFFFFU : 0x0FFFFFFFU;
    }

    // The sector as the device has it, from the cache where it is there.
    bool original(std::uint64_t n, std::vector<std::byte>& out, std::string& why);

    // Bytes of the volume as they are now, changes included.
    bool get(std::uint64_t at, std::span<std::byte> out, std::string& why);

    bool put(std::uint64_t at, std::span<const std::byte> in, std::string& why);

    [[nodiscard]] std::uint64_t fat_at(std::uint32_t copy, std::uint32_t c) const
    {
        const std::uint64_t within = g_.bits == 12 ? (c + c / 2) : static_cast<std::uint64_t>(c) * (g_.bits / 8);
        return (g_.fat_start + static_cast<std::uint64_t>(copy) * g_.fat_sectors) * g_.sector + within;
    }

    bool entry_in(std::uint32_t copy, std::uint32_t c, std::uint32_t& v, std::string& why);

    // The entry of cluster `c`, the same in every FAT copy in use.
    bool entry(std::uint32_t c, std::uint32_t& v, std::string& why);

    bool set_entry(std::uint32_t c, std::uint32_t v, std::string& why);

    // The cluster after `c` in its chain into `c`, or `end` at its end.
    bool next_of(std::uint32_t& c, bool& end, std::string& why);

    // The chain from `first`: a file's holding exactly `size` bytes, a
    // folder's of any length a folder may have.
    bool chain_of(std::uint32_t first, std::uint64_t size, bool folder, std::vector<std::uint32_t>& out,
                  std::string& why);

    // Drops what is known of the chain under `key`.
    void forget(std::uint64_t key);

    // Claims the clusters of `t` for it, refusing one another chain holds.
    bool own(const Tracked& t, std::string& why);

    bool track(Tracked t, std::uint32_t first, std::string& why);

    bool track_file(const Slot& s, const std::string& path, std::string& why);

    [[nodiscard]] std::uint64_t slots(const Folder& f) const
    {
        return f.fixed ? g_.root_entries : f.chain.size() * (g_.cluster / 32);
    }

    [[nodiscard]] std::uint64_t slot_at(const Folder& f, std::uint64_t i) const
    {
        if (f.fixed)
            return static_cast<std::uint64_t>(g_.root_start) * g_.sector + i * 32;
        const std::uint64_t per = g_.cluster / 32;
        return cluster_at(f.chain[static_cast<std::size_t>(i / per)]) + (i % per) * 32;
    }

    // Looks for the short name `want` in `f`, and for the first free place.
    bool look(const Folder& f, const std::array<std::uint8_t, 11>& want, Slot& s, const std::string& path,
              std::string& why);

    // The folder `folder`, every folder on the way walked and claimed.
    bool open_folder(std::string_view folder, const std::string& path, Folder& f, std::string& why);

    // Clusters that are free in every FAT copy and in no chain the step
    // holds, from the hint on.
    bool allocate(std::uint64_t count, std::vector<std::uint32_t>& out, std::string& why);

    // Gives `chain` `needed` clusters: its tail freed, or `fresh` ones linked on.
    bool resize(std::vector<std::uint32_t>& chain, std::uint64_t needed, const std::vector<std::uint32_t>& fresh,
                std::string& why);

    bool put_data(const std::vector<std::uint32_t>& chain, std::span<const std::byte> data, std::string& why);

    // A full folder one cluster longer, the new cluster zeroed as DOS does.
    bool grow(Folder& f, std::uint32_t c, std::string& why);

    // FAT32's free count and hint after the clusters taken and given back.
    bool note_free(std::string& why);

    std::unique_ptr<Device> window_;
    std::uint64_t base_;
    Geometry g_;
    std::map<std::uint64_t, Changed> overlay_;
    std::unordered_map<std::uint64_t, std::vector<std::byte>> cache_;
    std::map<std::uint64_t, Tracked> tracked_;
    std::unordered_map<std::uint32_t, std::uint64_t> owners_;
    std::uint32_t hint_ = 2;
    std::uint32_t free_count_ = unknown_count;
    std::int64_t allocated_ = 0;
    std::int64_t freed_ = 0;
    std::uint32_t last_allocated_ = 0;
};

} // namespace kaldoc::fat
