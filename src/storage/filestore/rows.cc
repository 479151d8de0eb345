// Reading the JSON-lines rows of the run ledger and the operation log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/text.h"
#include "storage/filestore/files.h"
#include "storage/filestore/ledger.h"

namespace tessarune::filestore {
namespace {

// Decodes every non-empty line as one row; lines that do not decode are counted in one warning.
template <class Row>
Result<std::vector<Row>> read_rows(const std::string& path, const logging::Logger& log,
                                   std::string_view warning, std::string_view count_key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet means no rows, as in a session that has not run anything.
    if (errno == ENOENT) return std::vector<Row>{};
    return fail(wrapf(Error::from_errno(errno), "open {}", path));
  }
  // Rows keep the file's order, oldest first; the run ledger relies on that when it takes the tail
  // as the newest.
  std::vector<Row> rows;
  int skipped = 0;
  LineReader reader(fd);
  // The loop stops at the end of the file and at a read error alike, so err() has to be asked
  // afterwards.
  while (auto line = reader.next()) {
    const std::string_view trimmed = text::trim_space(*line);
    if (trimmed.empty()) continue;
    Row row;
    auto value = json::parse_ordered(trimmed);
    // Valid JSON is not enough, the fields must decode too. A line cut short by a crash is skipped
    // here, and the rows around it survive.
    if (value && storage::read_json(*value, row)) {
      rows.push_back(std::move(row));
    } else {
      ++skipped;
    }
  }
  ::close(fd);
  // A read error discards the rows gathered so far: a partial list would give callers too low a
  // count or epoch.
  if (reader.err()) return fail(wrapf(*reader.err(), "read {}", path));
  if (skipped > 0) log.warn(warning, {{"path", path}, {std::string(count_key), skipped}});
  return rows;
}

}  // namespace

Result<std::vector<storage::Run>> readRunRows(const std::string& path, const logging::Logger& log) {
  return read_rows<storage::Run>(path, log, "[session] skipped malformed run rows", "rows");
}

Result<std::vector<storage::Operation>> readOperationRows(const std::string& path,
                                                          const logging::Logger& log) {
  return read_rows<storage::Operation>(path, log, "[session] skipped malformed operation lines", "lines");
}

}  // namespace tessarune::filestore
