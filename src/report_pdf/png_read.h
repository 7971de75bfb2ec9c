#pragma once
// PNG pictures into cairo image surfaces, with libpng. The chunk structure is walked first: a
// chunk that claims more bytes than follow can never be valid, and libpng would allocate the
// claimed size before it found the data missing. Decoding then allocates no more than the rows of
// the picture and chunks of the file's own size: metadata that is never drawn is skipped unread.
#include <string_view>

#include "base/result.h"

typedef struct _cairo_surface cairo_surface_t;

namespace korvane::hub::report_pdf {

// Signature, chunks whose lengths fit the bytes that follow, up to IEND (bytes after it are
// ignored, as decoders do). The fault is a short description.
base::Status check_png_chunks(std::string_view bytes);

// An RGB24 surface, or ARGB32 (premultiplied) when the picture has transparency; the caller owns
// it. The fault is libpng's description, or the chunk walk's.
base::Result<cairo_surface_t*> read_png(std::string_view bytes);

}  // namespace korvane::hub::report_pdf
