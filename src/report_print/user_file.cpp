#include "report_print/user_file.h"

#include <cstdint>

#include "report_print/staged_file.h"

namespace korvane::hub::report_print {

base::Status write_user_file(const std::filesystem::path& chosen, std::string_view bytes) {
  auto file = StagedFile::create(chosen);
  if (!file.ok()) return std::move(file).take_error();
  if (auto st = (*file)->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); !st.ok()) return st;
  return (*file)->commit();
}

}  // namespace korvane::hub::report_print
