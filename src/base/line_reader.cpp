#include "base/line_reader.h"

LineReader::LineReader(LineSink onLine, std::size_t maxLine)
    : onLine_(std::move(onLine)), maxLine_(maxLine) {}

void LineReader::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (onLine_) onLine_(line);
}

void LineReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (skipping_) {
      // The rest of a dropped line: nothing is kept of it.
    } else if (pending_.size() + piece.size() > maxLine_) {
      pending_.clear();
      skipping_ = true;
      dropped_++;
    } else if (nl != std::string_view::npos && pending_.empty()) {
      emit(piece);  // the common case: a whole line within one read, not copied
    } else {
      pending_.append(piece);
      if (nl != std::string_view::npos) {
        emit(pending_);
        pending_.clear();
      }
    }
    if (nl == std::string_view::npos) return;
    skipping_ = false;
    pending_.clear();
    bytes.remove_prefix(nl + 1);
  }
}

void LineReader::finish() {
  if (!skipping_ && !pending_.empty()) emit(pending_);
  pending_.clear();
  skipping_ = false;
}
