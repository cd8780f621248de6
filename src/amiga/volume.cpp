// The volume of an image: a floppy of DOS\0..DOS\5 read whole (it is at
// most 1.76 MB), changed in memory, its changed blocks found by comparing
// with the bytes it was read with; a hard-disk partition, a file that is one
// partition or a long-name floppy read block by block (dos_volume.h).
#include "amiga/volume.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "amiga/adf.h"
#include "amiga/dos_volume.h"
#include "amiga/rdb.h"

namespace kaldoc::amiga {

std::string latin1(std::string_view utf8)
{
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[++i]);
            out += static_cast<char>(((c & 0x03U) << 6) | (next & 0x3FU));
        } else {
            out += '\0';
        }
    }
    return out;
}

std::string utf8_of(std::string_view latin1)
{
    std::string out;
    for (const char ch : latin1) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0U | (c >> 6U));
            out += static_cast<char>(0x80U | (c & 0x3FU));
        }
    }
    return out;
}

namespace {

class Floppy final : public Volume {
public:
    bool load(Device& image, std::string& why)
    {
        // Nothing larger is a floppy; more would only cost memory.
        constexpr std::uint64_t largest = 1802240;
        std::vector<std::byte> whole(static_cast<std::size_t>(std::min(image.size(), largest + 1)));
        if (!image.read(0, whole, why))
            return false;
        if (!image_.load(std::move(whole), why)) {
            why = utf8_of(why);
            return false;
        }
        return true;
    }

    bool find(std::string_view folder, std::string_view name, VolumeFile& out, bool& found,
              std::string& why) override
    {
        adf::Entry e;
        if (!entry(folder, name, e, why)) {
            const std::string path = std::string(folder) + (folder.empty() ? "" : "/") + std::string(name);
            found = false;
            return why == path + ": not found";
        }
        found = true;
        out.name = utf8_of(e.path.substr(e.path.rfind('/') + 1));
        out.size = e.size;
        out.key = e.header;
        return true;
    }

    bool read(const VolumeFile& file, std::uint64_t offset, std::span<std::byte> out, std::string& why) override
    {
        for (const adf::Entry& e : entries_)
            if (e.header == file.key) {
                if (image_.read(e, offset, out, why))
                    return true;
                why = utf8_of(why);
                return false;
            }
        why = file.name + ": not found";
        return false;
    }

    bool write(std::string_view folder, std::string_view name, std::span<const std::byte> data, std::int64_t when,
               std::string& why) override
    {
        adf::Entry e;
        if (!entry(folder, name, e, why))
            return false;
        if (data.size() != e.size) {
            // Blocks are not allocated in an image: a file keeps its length.
            why = std::string(folder) + (folder.empty() ? "" : "/") + std::string(name) + ": is " +
                  std::to_string(e.size) + " bytes in the image and would have to be " + std::to_string(data.size()) +
                  "; a file inside an image keeps its length";
            return false;
        }
        if (image_.rewrite(e, data, adf::date_of(when), why))
            return true;
        why = utf8_of(why);
        return false;
    }

    bool check(std::string& why) override
    {
        if (image_.check(why))
            return true;
        why = utf8_of(why);
        return false;
    }

    [[nodiscard]] std::vector<Change> changes() const override
    {
        std::vector<Change> out;
        const std::span<const std::byte> now = image_.bytes();
        for (const std::uint32_t n : image_.changed()) {
            const std::size_t at = std::size_t{n} * adf::block_size;
            out.push_back({at, {now.begin() + static_cast<std::ptrdiff_t>(at),
                                now.begin() + static_cast<std::ptrdiff_t>(at + adf::block_size)}});
        }
        return out;
    }

    // The whole image as it is now, for an image written back whole.
    [[nodiscard]] std::span<const std::byte> bytes() const { return image_.bytes(); }

private:
    bool entry(std::string_view folder, std::string_view name, adf::Entry& e, std::string& why)
    {
        if (!image_.find(latin1(folder), latin1(name), e, why)) {
            why = utf8_of(why);
            return false;
        }
        auto known = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const adf::Entry& k) { return k.header == e.header; });
        if (known == entries_.end())
            entries_.push_back(e);
        return true;
    }

    adf::Image image_;
    std::vector<adf::Entry> entries_; // what find() gave, for read()
};

} // namespace

namespace {

bool is_floppy_size(std::uint64_t size)
{
    return size == adf::dd_bytes || size == adf::hd_bytes;
}

// Takes the first component off `inner`.
std::string first_component(std::string& inner)
{
    const auto slash = inner.find('/');
    std::string first = inner.substr(0, slash);
    inner = slash == std::string::npos ? std::string() : inner.substr(slash + 1);
    return first;
}

bool open_floppy(Device& image, std::unique_ptr<Volume>& out, std::string& why)
{
    auto floppy = std::make_unique<Floppy>();
    if (!floppy->load(image, why))
        return false;
    out = std::move(floppy);
    return true;
}

Layout layout_of(const rdb::Partition& p)
{
    return {p.offset, p.blocks(), p.block_size, p.reserved, p.dos_type};
}

} // namespace

namespace {

std::uint32_t get32(const std::array<std::byte, 4>& b)
{
    std::uint32_t v = 0;
    for (const std::byte c : b)
        v = (v << 8) | std::to_integer<std::uint32_t>(c);
    return v;
}

// A floppy of another file system begins with its own tag, as "PFS\3":
// three letters and a small number. Anything else is no disk of ours.
bool other_file_system(const std::array<std::byte, 4>& head)
{
    if (std::memcmp(head.data(), "DOS", 3) == 0)
        return false;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto c = std::to_integer<unsigned char>(head[i]);
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return std::to_integer<unsigned>(head[3]) < 0x20;
}

// A read that fails while the Rigid Disk Block is looked for is the image's
// error, not a sign that it holds none.
class Probe {
public:
    explicit Probe(Device& image) : image_(image) {}

    [[nodiscard]] rdb::Reader reader()
    {
        return [this](std::uint64_t offset, std::span<std::byte> bytes) {
            std::string w;
            if (image_.read(offset, bytes, w))
                return true;
            if (failed_.empty())
                failed_ = w;
            return false;
        };
    }
    // True when a read failed, with its reason in `why`.
    bool failed(std::string& why) const
    {
        if (failed_.empty())
            return false;
        why = failed_;
        return true;
    }

private:
    Device& image_;
    std::string failed_;
};

bool open_rigid(Device& image, Probe& probe, rdb::Disk& disk, std::string& inner, std::unique_ptr<Volume>& out,
                std::string& why)
{
    rdb::name_volumes(probe.reader(), disk);
    if (probe.failed(why))
        return false;
    std::size_t index = 0;
    const std::string name = first_component(inner);
    if (!rdb::choose(disk, name, index, why))
        return false;
    return open_dos(image, layout_of(disk.partitions[index]), out, why);
}

// Floppies of DOS\0..DOS\5 and what is no image at all are told apart as
// they always were; the long-name floppies go block by block.
bool open_floppy_sized(Device& image, const std::array<std::byte, 4>& head, std::unique_ptr<Volume>& out,
                       std::string& why)
{
    const auto variant = std::to_integer<unsigned>(head[3]);
    const bool long_names = std::memcmp(head.data(), "DOS", 3) == 0 && (variant == 6 || variant == 7);
    if (long_names) {
        Layout l;
        l.blocks = image.size() / adf::block_size;
        l.dos_type = rdb::dos_type_dos | variant;
        return open_dos(image, l, out, why);
    }
    if (other_file_system(head)) {
        why = "file system " + rdb::dos_type_text(get32(head)) + " is not supported";
        return false;
    }
    return open_floppy(image, out, why);
}

} // namespace

bool open(Device& image, std::string& inner, std::unique_ptr<Volume>& out, std::string& why)
{
    const std::uint64_t size = image.size();
    std::array<std::byte, 4> head{};
    const bool headed = size >= head.size();
    if (headed && !image.read(0, head, why))
        return false;
    // A packed file gets the floppy's hint.
    if (headed && head[0] == std::byte{0x1f} && head[1] == std::byte{0x8b})
        return open_floppy(image, out, why);
    Probe probe(image);
    rdb::Disk disk;
    std::string reason;
    const bool read = rdb::read_disk(probe.reader(), size, disk, reason);
    if (probe.failed(why))
        return false;
    if (read && disk.rigid)
        return open_rigid(image, probe, disk, inner, out, why);
    if (is_floppy_size(size))
        return open_floppy_sized(image, head, out, why);
    if (!read) {
        if (disk.partitions.empty() && reason == "no Rigid Disk Block and no file system at block 0")
            return open_floppy(image, out, why);
        why = reason;
        return false;
    }
    // One partition, the whole file.
    const rdb::Partition& p = disk.partitions.front();
    if (!rdb::supported(p, why))
        return false;
    return open_dos(image, layout_of(p), out, why);
}

} // namespace kaldoc::amiga
