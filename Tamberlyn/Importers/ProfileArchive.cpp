#include "Tamberlyn/Importers/ProfileArchive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <memory>

namespace tamberlyn {

std::optional<std::string> gunzipBounded(std::string_view data, std::size_t maxOutput)
{
    z_stream stream{};
    // 16 + 15: a gzip header only (no zlib or raw streams); zlib checks the CRC and length.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    if (data.size() != stream.avail_in) return std::nullopt;

    std::string out;
    char chunk[16384];
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof chunk - stream.avail_out;
        if (produced > maxOutput - out.size()) return std::nullopt;
        out.append(chunk, produced);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && stream.avail_in == 0) return std::nullopt; // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
    }
    // A second member or garbage after the trailer is not part of the profile.
    if (stream.avail_in != 0) return std::nullopt;
    return out;
}

std::optional<std::map<std::string, std::string>> readProfileArchive(std::string_view archive,
                                                                     const ProfileArchiveLimits& limits)
{
    auto tar = gunzipBounded(archive, limits.maxTotal);
    if (!tar) return std::nullopt;

    std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(), archive_read_free);
    if (!reader) return std::nullopt;
    // Tar formats only (ustar, pax, GNU) and no filters: the gzip layer was ours.
    if (archive_read_support_format_tar(reader.get()) != ARCHIVE_OK) return std::nullopt;
    if (archive_read_open_memory(reader.get(), tar->data(), tar->size()) != ARCHIVE_OK) return std::nullopt;

    std::map<std::string, std::string> members;
    std::size_t count = 0;
    std::size_t total = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::nullopt;
        if (++count > limits.maxMembers) return std::nullopt;

        // A tar hard link carries the regular-file type; it and symbolic links are not files here.
        const bool regular = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                             archive_entry_symlink(entry) == nullptr;
        const char* name = archive_entry_pathname(entry);
        std::string data;
        const void* block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        // Every member's data is read, so a corrupt tail fails the whole archive.
        for (;;) {
            const int drc = archive_read_data_block(reader.get(), &block, &length, &offset);
            if (drc == ARCHIVE_EOF) break;
            if (drc != ARCHIVE_OK && drc != ARCHIVE_WARN) return std::nullopt;
            if (!regular) continue;
            // Sparse members place blocks at offsets; holes read as zeros.
            if (offset < 0) return std::nullopt;
            const auto start = static_cast<std::size_t>(offset);
            if (start > limits.maxMember || length > limits.maxMember - start) return std::nullopt;
            if (data.size() < start + length) {
                const std::size_t growth = start + length - data.size();
                if (growth > limits.maxTotal - total) return std::nullopt;
                total += growth;
                data.resize(start + length);
            }
            data.replace(start, length, static_cast<const char*>(block), length);
        }
        if (regular && name) members[name] = std::move(data);
    }
    return members;
}

} // namespace tamberlyn
