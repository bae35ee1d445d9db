/*
 * Random bytes from fill as lower-case hex, so `count` bytes yield 2 × `count` digits.
 */
#include "core/random.h"

#include "core/text.h"
#include "core/try.h"

#include <vector>

namespace tq::random {

Result<std::string> hex(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    TRY(fill(bytes));
    return text::to_hex(bytes);
}

} // namespace tq::random
