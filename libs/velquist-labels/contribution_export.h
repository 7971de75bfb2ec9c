#pragma once
// The consent-gated contribution document `velquist.contribution.v1` of one saved annotation.
// It is only answered, never written to disk.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "velquist-labels/records.h"
#include "velquist-labels/store.h"

namespace korvane::velquist {

// The document as compact JSON text, keys in ascending byte order at every level. A pure
// function of its inputs.
base::Result<std::string> labels_export(const Annotation& record, bool consent);

// The export step of the command: the newest saved annotation of the source, only when it is
// the revision the user has open. The store's lock is held only while loading.
base::Result<std::string> export_saved_annotation(VelquistStore& store, std::string_view account_key,
                                                  const Source& source, std::uint64_t expected_revision,
                                                  bool consent);

}  // namespace korvane::velquist
