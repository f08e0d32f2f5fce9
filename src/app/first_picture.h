// The document's own merged image, for the page to show while the import runs. The
// page names a token of its making when it uploads ("/parse_binary?first=TOKEN") and
// asks "/first_picture/TOKEN" beside it; that request waits until the import has read
// the merged image, or ended without one. Pictures are small (the view's size) and
// few, and go after a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace layova {

// The longest side a first picture is made at when the page names none, and the
// range it may name (the view's size in device pixels).
inline constexpr int kFirstPictureSide = 2048;
inline constexpr int kFirstPictureMinSide = 64;
inline constexpr int kFirstPictureMaxSide = 4096;
// How long a request for a first picture waits for the import to read it: as long as
// an upload may wait for its turn and the import reach its merged image.
inline constexpr std::chrono::seconds kFirstPictureWait{120};
// How long a picture nobody asked for is kept, and how many at most.
inline constexpr std::chrono::seconds kFirstPictureKept{60};
inline constexpr size_t kFirstPictureSlots = 32;

// Whether `token` is one the page may name: 32 lower-case hex digits.
bool is_first_picture_token(const std::string& token);

// The import's side: the PNG of the merged image; or no picture will come.
void publish_first_picture(const std::string& token, std::vector<uint8_t> png);
void finish_first_picture(const std::string& token);

// The page's side: waits up to `wait` for the token's picture; nullopt when the
// import ended without one, or none came in time.
std::optional<std::vector<uint8_t>> wait_first_picture(const std::string& token,
                                                       std::chrono::milliseconds wait = kFirstPictureWait);

}  // namespace layova
