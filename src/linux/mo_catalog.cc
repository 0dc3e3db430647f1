#include "linux/mo_catalog.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

namespace zen {
namespace {

constexpr uint32_t kMagic = 0x950412de;
constexpr uint32_t kSwappedMagic = 0xde120495;

class MoReader {
 public:
  explicit MoReader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<uint32_t> word(size_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < 4) return {};
    uint32_t value = 0;
    std::memcpy(&value, bytes_.data() + offset, 4);
    return swapped_ ? __builtin_bswap32(value) : value;
  }

  // The string that table entry `index` at `table` describes.
  std::optional<std::string_view> entry(uint32_t table, uint32_t index) const {
    const auto length = word(size_t{table} + size_t{index} * 8);
    const auto offset = word(size_t{table} + size_t{index} * 8 + 4);
    if (!length || !offset || *offset > bytes_.size() ||
        bytes_.size() - *offset < *length) {
      return {};
    }
    return bytes_.substr(*offset, *length);
  }

  bool readMagic() {
    const auto magic = word(0);
    if (magic == kSwappedMagic) {
      swapped_ = true;
      return true;
    }
    return magic == kMagic;
  }

 private:
  std::string_view bytes_;
  bool swapped_ = false;
};

}  // namespace

std::map<std::string, std::string, std::less<>> readMoCatalog(
    const std::string& path) {
  std::map<std::string, std::string, std::less<>> table;
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  MoReader reader(bytes);
  if (!reader.readMagic()) return table;
  const auto count = reader.word(8);
  const auto originals = reader.word(12);
  const auto translations = reader.word(16);
  if (!count || !originals || !translations) return {};
  for (uint32_t i = 0; i < *count; ++i) {
    const auto id = reader.entry(*originals, i);
    const auto text = reader.entry(*translations, i);
    if (!id || !text) return {};
    table.emplace(std::string(*id), std::string(*text));
  }
  return table;
}

}  // namespace zen
