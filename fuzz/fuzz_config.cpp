// config.json loading on any bytes: a load never fails on the file's
// content (a corrupt file is set aside and the defaults used), and what a
// load keeps encodes to a file that loads back to the same record.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "fuzz_support.h"

using namespace pageloom;

namespace {

void writeConfig(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fuzz::fail("cannot write config.json", path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fuzz::fail("cannot write config.json", path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::create_directories(fuzz::tempFolder() + "/pageloom");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string base = fuzz::tempFolder();
  const std::string dir = base + "/pageloom";
  const std::string path = dir + "/config.json";
  // A corrupt file from the previous input was renamed aside.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());
  writeConfig(path, std::string_view(reinterpret_cast<const char*>(data), size));
  const config::IdentityFunc identity = [](const std::string& folder) { return "1:" + folder; };

  auto first = config::LoadFrom(base, identity);
  FUZZ_CHECK(first.ok(), "loading config.json failed", first.ok() ? "" : first.error().message());
  const std::string encoded = first->config->Encode();

  writeConfig(path, encoded);
  auto second = config::LoadFrom(base, identity);
  FUZZ_CHECK(second.ok(), "loading an encoded config.json failed", encoded);
  FUZZ_CHECK(std::filesystem::exists(path), "an encoded config.json was set aside as corrupt", encoded);
  FUZZ_CHECK(second->config->Encode() == encoded, "an encoded config.json does not load back to itself", encoded);
  FUZZ_CHECK(second->config->TrustedFolderList() == first->config->TrustedFolderList() &&
                 second->config->SitePortList() == first->config->SitePortList() &&
                 second->config->StartOnLoginEnabled() == first->config->StartOnLoginEnabled(),
             "an encoded config.json loads to another record", encoded);
  return 0;
}
