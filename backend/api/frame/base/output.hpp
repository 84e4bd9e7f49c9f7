#pragma once
#include <string_view>

namespace vemra::frame {

// Writes every byte to the descriptor, going on after interruptions and short writes; gives up
// silently when the descriptor refuses (a closed pipe), since no one is left to tell.
void write_all(int fd, std::string_view bytes);

}  // namespace vemra::frame
