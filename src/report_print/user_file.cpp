/*
 * Writes bytes to the chosen path through a base::StagedFile: create, write, then commit,
 * returning the first failing step's error unchanged.
 */
#include "report_print/user_file.h"

#include "base/staged_file.h"

namespace korvane::hub::report_print {

base::Status write_user_file(const std::filesystem::path& chosen, std::string_view bytes) {
  auto file = base::StagedFile::create(chosen);
  if (!file.ok()) return std::move(file).take_error();
  if (auto st = (*file)->write(bytes); !st.ok()) return st;
  return (*file)->commit();
}

}  // namespace korvane::hub::report_print
