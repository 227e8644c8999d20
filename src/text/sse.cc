#include "text/sse.h"

namespace tw::sse {

bool parser::overflow() {
  tooLarge_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  data_.clear();
  data_.shrink_to_fit();
  return false;
}

bool parser::feed(std::string_view piece, const eventSink& onEvent) {
  if (tooLarge_) return false;
  if (!started_) {
    // The byte order mark may itself arrive split across pieces.
    static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
    pending_.append(piece);
    if (pending_.size() < kBOM.size() && kBOM.starts_with(pending_)) return true;
    started_ = true;
    std::string head = std::move(pending_);
    pending_.clear();
    std::string_view rest = head;
    if (rest.starts_with(kBOM)) rest.remove_prefix(kBOM.size());
    return feed(rest, onEvent);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (skipLF_) {
      skipLF_ = false;
      if (c == '\n') {
        start = i + 1;
        continue;
      }
    }
    if (c != '\n' && c != '\r') continue;
    if (pending_.size() + (i - start) > limit_) return overflow();
    skipLF_ = c == '\r';
    bool more;
    if (pending_.empty()) {
      more = line(piece.substr(start, i - start), onEvent);
    } else {
      pending_.append(piece.substr(start, i - start));
      std::string text = std::move(pending_);
      pending_.clear();
      more = line(text, onEvent);
    }
    start = i + 1;
    if (!more) return false;
  }
  if (pending_.size() + (piece.size() - start) > limit_) return overflow();
  pending_.append(piece.substr(start));
  return true;
}

bool parser::line(std::string_view text, const eventSink& onEvent) {
  if (text.empty()) {
    // A blank line ends the event; one without data is dropped, though its
    // identifier still counts as received.
    dispatchedID_ = id_;
    const bool dispatch = hasData_;
    event event{type_.empty() ? "message" : std::move(type_), std::move(data_), id_};
    type_.clear();
    data_.clear();
    hasData_ = false;
    if (!dispatch) return true;
    if (!event.Data.empty() && event.Data.back() == '\n') event.Data.pop_back();
    return onEvent(event);
  }
  if (text.front() == ':') return true;

  std::string_view field = text, value;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    type_ = value;
  } else if (field == "data") {
    // The line feed that joins lines counts too; the last one is dropped.
    if (data_.size() + value.size() > limit_) return overflow();
    data_.append(value);
    data_.push_back('\n');
    hasData_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_ = value;
  }
  // "retry" and unknown fields change nothing here: the stream is never
  // reopened.
  return true;
}

}  // namespace tw::sse
