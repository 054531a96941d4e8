// Counts the replacing writes under way, so that the end of the process can wait for them
// (finish_saves in file.h) and none begins after it.
#pragma once

namespace vyr::detail {

// Held by replace_file for the whole of one write. Once finish_saves has run, its constructor
// never returns: the process ends with the write not begun rather than cut short.
class SaveUnderWay {
 public:
  SaveUnderWay();
  ~SaveUnderWay();
  SaveUnderWay(const SaveUnderWay&) = delete;
  SaveUnderWay& operator=(const SaveUnderWay&) = delete;
};

}  // namespace vyr::detail
