// Gathering the camera's debug log from its DEBG blocks, in index order. The
// pieces are joined as zero-terminated texts: each piece continues where the
// text so far ends, at its first zero byte, so a zero inside a piece hides
// the rest of that piece. A piece that cannot be read whole, or whose length
// runs past its block or its file, adds nothing.
#include "container/debug_log.h"

#include "container/block_reader.h"
#include "container/chunks.h"
#include "container/frame_index.h"
#include "base/messages.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

uint64_t file_size(FILE* file)
{
    struct stat st;
    return fstat(fileno(file), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Appends the text of the DEBG block at `offset` to `text`; false when the
// block is not a DEBG block or its text cannot be read whole.
bool append_piece(FILE* file, uint64_t offset, std::string& text)
{
    rvf_block_header header;
    if (!rvf_read_block_header(file, offset, &header) || !rvf_tag_is(header.block_type, "DEBG"))
        return false;
    rvf_debg_header debg{};
    if (rvf_read_record(file, offset, header.block_size, &debg) != sizeof debg)
        return false;
    uint64_t start = offset + sizeof debg;
    uint64_t end = start + debg.text_length;
    if (end > offset + header.block_size || end > file_size(file))
        return false;
    if (debg.text_length == 0)
        return true;
    std::vector<char> piece(debg.text_length);
    if (!rvf_seek(file, start) || std::fread(piece.data(), 1, piece.size(), file) != piece.size())
        return false;
    text.append(piece.data(), strnlen(piece.data(), piece.size()));
    return true;
}

}  // namespace

char* rvf_read_debug_log(const char* container_path)
{
    int count = 0;
    FILE** files = load_chunks(container_path, &count);
    if (!files)
        return nullptr;
    rvf_xref_header* xref = rvf_lookup_index_in_set(container_path, files, count);
    if (!xref) {
        close_chunks(files, count);
        return nullptr;
    }

    std::string text;
    bool gathered = false;
    const rvf_xref_entry* entries = rvf_xref_entries(xref);
    for (uint32_t i = 0; i < xref->entry_count; i++) {
        rvf_xref_entry e;
        std::memcpy(&e, entries + i, sizeof e);
        if (e.kind != RVF_KIND_OTHER || e.file_number >= count)
            continue;
        FILE* file = files[e.file_number];
        try {
            gathered |= append_piece(file, e.offset, text);
        } catch (const std::bad_alloc&) {
            msg_error("rvf_read_debug_log: malloc error: %s\n", std::strerror(ENOMEM));
            text.clear();
            gathered = false;
        }
        if (std::ferror(file)) {
            msg_error("rvf_read_debug_log: fread error: %s\n", std::strerror(errno));
            std::clearerr(file);
        }
    }
    std::free(xref);
    close_chunks(files, count);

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
