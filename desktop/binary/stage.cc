#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/text.h"
#include "desktop/binary/binary.h"
#include "desktop/binary/download.h"
#include "desktop/binary/files.h"
#include "desktop/binary/unpack.h"
#include "process/process.h"

namespace tessarune::desktop::binary {
namespace {

constexpr std::string_view kChecksums = "checksums.txt";
constexpr Duration kDownloadLimit = std::chrono::seconds(600);

// Beside the install folder: on the same filesystem as the program that will run, so the staged
// program can run where the installed one can (a temporary directory may forbid it) and the
// space it takes is where the program goes anyway.
Result<std::string> make_staging_dir(const std::string& target) {
  std::string dir = path::join(path::dir(path::dir(target)), "tessarune-stage-XXXXXX");
  // mkdtemp makes it 0700 under a name no one else can have taken.
  if (::mkdtemp(dir.data()) == nullptr) {
    return fail(wrap("binary: make a staging directory", fs::sys_error("mkdir", dir, errno)));
  }
  return dir;
}

// The fields of a line between runs of white space.
std::vector<std::string> fields(std::string_view line) {
  const std::string collapsed = text::collapse_space(line);
  if (collapsed.empty()) return {};
  return text::split(collapsed, " ");
}

// The digest on the first line of checksums.txt that is exactly "<digest> <archive name>". The file
// was downloaded within kMaxChecksums.
Result<std::string> expected_checksum(const std::string& file, const std::string& archive_name) {
  auto content = fs::read_file(file);
  if (!content) return fail(wrap("binary: read the checksums file", content.error()));
  for (const std::string& line : text::split(*content, "\n")) {
    const auto f = fields(line);
    if (f.size() == 2 && f[1] == archive_name) return text::to_lower(f[0]);
  }
  return failf("binary: the checksums file has no entry for {}", archive_name);
}

Result<void> check_archive(const std::string& archive, const std::string& expected) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(wrap("binary: open the archive", fs::sys_error("open", archive, errno)));
  const FdCloser closer{fd};
  const Source read = fdSource(fd, archive);
  Sha256 digest;
  while (true) {
    auto piece = read();
    if (!piece) return fail(wrap("binary: read the archive", piece.error()));
    if (piece->empty()) break;
    digest.update(*piece);
  }
  const std::string got = digest.hex_digest();
  if (got != expected) {
    return failf(
        "binary: the archive does not match the release's checksum (expected {}, got {}). Nothing was "
        "installed.",
        expected, got);
  }
  return ok();
}

Result<std::string> default_version(const Context& ctx, const std::string& program) {
  auto run = TRY(process::run(ctx, process::Spec{.argv = {program, "version"}, .in = process::Stdio::null}));
  if (!run.status.exited() || run.status.code != 0) return fail(Error(run.status.text()));
  return std::string(text::trim_space(run.out));
}

// Runs one check of the staged program within kRunLimit.
template <class F>
auto limited(const Context& ctx, const F& check, const std::string& program) {
  const auto [bounded, cancel] = with_timeout(ctx, kRunLimit);
  auto result = check(bounded, program);
  cancel();
  return result;
}

// The archive and its checksum list, downloaded into dir; the archive's path once it matches.
Result<std::string> download_verified(const Context& ctx, const httpclient::HttpClient& http,
                                      const release::Client& releases, const std::string& tag,
                                      const std::string& archive_name, const std::string& dir) {
  const std::string archive = path::join(dir, archive_name);
  const std::string checksums = path::join(dir, kChecksums);
  TRY(download(ctx, http, releases.DownloadURL(tag, archive_name), archive, kMaxArchive));
  TRY(download(ctx, http, releases.DownloadURL(tag, kChecksums), checksums, kMaxChecksums));
  const std::string expected = TRY(expected_checksum(checksums, archive_name));
  TRY(check_archive(archive, expected));
  return archive;
}

// The archive unpacked into <dir>/unpacked; the runnable program found in it.
Result<std::string> unpack_program(const std::string& archive, const std::string& dir,
                                   const std::string& wrapper, const std::string& name) {
  const std::string unpacked = path::join(dir, "unpacked");
  if (::mkdir(unpacked.c_str(), 0700) != 0) {
    return fail(wrap("binary: make the unpacking directory", fs::sys_error("mkdir", unpacked, errno)));
  }
  TRY(unpack(archive, unpacked, kMaxUnpacked));
  const std::string program = TRY(findBinary(unpacked, wrapper, name));
  if (::chmod(program.c_str(), 0755) != 0) {
    return fail(wrap("binary: make the downloaded binary runnable", fs::sys_error("chmod", program, errno)));
  }
  return program;
}

}  // namespace

Result<void> Installer::verify(const Context& ctx, const std::string& program, const std::string& tag) const {
  auto version = limited(ctx, versionOf ? versionOf : default_version, program);
  if (!version) return fail(wrap("binary: the downloaded binary does not run", version.error()));
  if (*version != tag) {
    return failf(
        "binary: the downloaded binary reports {} but {} was expected — the archive is not what it says",
        text::quote(*version), text::quote(tag));
  }
  auto caps = limited(ctx, probe ? probe : capability::Probe, program);
  if (!caps) return fail(wrap("binary: the downloaded binary does not answer --help", caps.error()));
  if (!caps->Usable()) {
    return failf(
        "binary: {} does not support the new root model (--config-root / --tessarune-root), nothing was "
        "replaced",
        tag);
  }
  return ok();
}

Result<Staged> Installer::Stage(const Context& ctx, const std::string& tag) const {
  TRY(release::CheckTag(tag));
  Staged staged;  // removes the staging directory on every early return
  staged.target_ = Target;
  staged.Tag = tag;
  staged.dir_ = TRY(make_staging_dir(Target));
  const std::string os = OS.empty() ? "linux" : OS;
  const std::string arch = Arch.empty() ? "amd64" : Arch;
  const httpclient::HttpClient http = HTTP.value_or(
      httpclient::HttpClient{.transport = httpclient::default_transport(), .timeout = kDownloadLimit});
  const std::string archive = TRY(download_verified(ctx, http, Releases.value_or(release::New()), tag,
                                                    release::ArchiveFile(tag, os, arch), staged.dir_));
  const std::string program = TRY(unpack_program(archive, staged.dir_, release::WrapperDir(tag, os, arch),
                                                 os == "windows" ? "tessarune.exe" : "tessarune"));
  TRY(verify(ctx, program, tag));
  staged.Path = program;
  return staged;
}

}  // namespace tessarune::desktop::binary
