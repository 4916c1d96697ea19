// Gathering the camera's debug log from its DEBG blocks, in index order. The
// pieces are joined as zero-terminated texts: each piece continues where the
// text so far ends, at its first zero byte, so a zero inside a piece hides
// the rest of that piece. A piece that cannot be read whole, or whose length
// runs past its block or its file, adds nothing.
#include "container/debug_log.h"

#include "base/messages.h"
#include "container/block_reader.h"
#include "container/frame_index.h"
#include "container/recording.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Appends the text of the DEBG block at `offset` to `text`; false when the
// block is not a DEBG block or its text cannot be read whole. `error` gets
// the error number of a failed read.
bool append_piece(const byte_source& file, uint64_t offset, std::string& text, int& error)
{
    rvf_block_header header;
    if (!rvf_read_block_header(file, offset, &header, &error) || !rvf_tag_is(header.block_type, "DEBG"))
        return false;
    rvf_debg_header debg{};
    if (rvf_read_record(file, offset, header.block_size, &debg, &error) != sizeof debg)
        return false;
    uint64_t start = offset + sizeof debg;
    uint64_t end = start + debg.text_length;
    int64_t size = source_size(file);
    if (end > offset + header.block_size || size < 0 || end > static_cast<uint64_t>(size))
        return false;
    if (debg.text_length == 0)
        return true;
    std::vector<char> piece(debg.text_length);
    int64_t got = source_read(file, start, piece.data(), piece.size());
    if (got < 0)
        error = static_cast<int>(-got);
    if (got != static_cast<int64_t>(piece.size()))
        return false;
    text.append(piece.data(), strnlen(piece.data(), piece.size()));
    return true;
}

}  // namespace

char* rvf_read_debug_log(const recording& rec)
{
    const rvf_xref_header* xref = recording_index(rec);
    if (!xref)
        return nullptr;
    int count = static_cast<int>(rec.files.size());
    std::string text;
    bool gathered = false;
    const rvf_xref_entry* entries = rvf_xref_entries(xref);
    for (uint32_t i = 0; i < xref->entry_count; i++) {
        rvf_xref_entry e;
        std::memcpy(&e, entries + i, sizeof e);
        if (e.kind != RVF_KIND_OTHER || e.file_number >= count)
            continue;
        int error = 0;
        try {
            gathered |= append_piece(rec.files[e.file_number], e.offset, text, error);
        } catch (const std::bad_alloc&) {
            msg_error("rvf_read_debug_log: malloc error: %s\n", std::strerror(ENOMEM));
            text.clear();
            gathered = false;
        }
        if (error)
            msg_error("rvf_read_debug_log: fread error: %s\n", std::strerror(error));
    }

    if (!gathered)
        return nullptr;
    char* result = static_cast<char*>(std::malloc(text.size() + 1));
    if (!result) {
        msg_error("rvf_read_debug_log: malloc error: %s\n", std::strerror(errno));
        return nullptr;
    }
    std::memcpy(result, text.c_str(), text.size() + 1);
    return result;
}

char* rvf_read_debug_log(const char* container_path)
{
    recording_ref rec = recording_open(container_path);
    return rec ? rvf_read_debug_log(*rec) : nullptr;
}
