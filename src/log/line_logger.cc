/*
 * Carries plain text lines either into a structured logger or to a replaceable process-wide
 * writer, by default standard error.
 */
#include "log/line_logger.h"

#include <mutex>

#include "log/output.h"

namespace morwick::log {
namespace {

class StderrWriter : public Writer {
 public:
  base::Result<size_t> Write(std::string_view bytes) override {
    output_.Write(bytes);
    return bytes.size();
  }

 private:
  FdOutput output_{2};
};

std::mutex& WriterMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Writer>& LineWriter() {
  static std::shared_ptr<Writer> writer = std::make_shared<StderrWriter>();
  return writer;
}

}  // namespace

base::Result<size_t> LogToSlogWriter::Write(std::string_view bytes) {
  std::string_view text = bytes;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // A case-sensitive substring match: "0 errors" counts as an error, "Error" does not.
  if (text.find("error") != std::string_view::npos ||
      text.find("failed") != std::string_view::npos) {
    logger_.Error(nullptr, text, "source", source_);
  } else {
    logger_.Info(text, "source", source_);
  }
  // Counts the stripped line break too, so the caller does not see a short write.
  return bytes.size();
}

void PrintLine(std::string_view line) {
  std::shared_ptr<Writer> writer;
  {
    // Only the pointer is copied under the mutex; the copy keeps the writer alive if SetLineWriter
    // replaces it during the write.
    std::lock_guard lock(WriterMu());
    writer = LineWriter();
  }
  std::string text(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  (void)writer->Write(text);
}

void SetLineWriter(std::shared_ptr<Writer> writer) {
  std::lock_guard lock(WriterMu());
  LineWriter() = std::move(writer);
}

}  // namespace morwick::log
