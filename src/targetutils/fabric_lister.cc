// fabric-lister: lists the devices (processing elements) of a RapidIO
// fabric with their identities and names, and on request their
// capabilities, extended features and configuration space.
//
//   fabric-lister [-v...] [-n] [-x...] [-r NET] [-d VENDOR:DEVICE] [-m]
//                 [-i IDFILE] [-F CONFIGFILE] [-G...]
//   fabric-lister --version
//
// Exit status: 0; 1 on a usage error or a fatal error ("fabric-lister: "
// and the reason on standard error).

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fabric_report.h"
#include "rio.h"
#include "unique_fd.h"

namespace {

const char kVersion[] = "fabric-lister version 0.10";
const char kOptions[] = "nvxr:d:i:mgGF:";
// Printed with the ID database's name.
const char kUsage[] =
    "Usage: fabric-lister [<switches>]\n"
    "\n"
    "-v\t\tBe verbose\n"
    "-n\t\tShow numeric ID's\n"
    "-x\t\tShow hex-dump of 128 bytes of config space\n"
    "-xx\t\tShow hex-dump of 1024 bytes of config space\n"
    "-xxx\t\tShow hex-dump of 4096 bytes of config space\n"
    "-r [<net>]\tShow only devices in selected network\n"
    "-d [<vendor>]:[<device>]\tShow only selected devices\n"
    "-m\t\tProduce machine-readable output\n"
    "-i <file>\tUse specified ID database instead of %s\n"
    "-F <file>\tRead configuration data from given file\n"
    "-G\t\tEnable RIO access debugging\n";

// One device to list, with its copy of configuration space.
struct listed_device {
  rio_dev* dev;
  int show;  // bytes of configuration space to show
  unsigned char config[kFabricConfigCopy];
};

// Also the access library's error routine.
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));
void die(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("fabric-lister: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

void* xmalloc(size_t size) {
  void* p = malloc(size);
  if (p == nullptr) die("Unable to allocate %d bytes of memory", static_cast<int>(size));
  return p;
}

[[noreturn]] void usage(const rio_access* a) {
  fprintf(stderr, kUsage, a->id_file_name);
  exit(1);
}

void parse_options(int argc, char** argv, rio_access* a, rio_filter* filter, fabric_settings* s) {
  // The usage text is the whole answer to a bad option.
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    const char* err = nullptr;
    switch (c) {
      case 'n':
        a->numeric_ids = 1;
        break;
      case 'v':
        ++s->verbose;
        break;
      case 'x':
        ++s->hex;
        break;
      case 'r':
        if ((err = rio_filter_parse_net(filter, optarg)) != nullptr) die("-f: %s", err);
        break;
      case 'd':
        if ((err = rio_filter_parse_id(filter, optarg)) != nullptr) die("-d: %s", err);
        break;
      case 'm':
        s->machine = true;
        break;
      case 'i':
        a->id_file_name = optarg;
        break;
      case 'F':
        a->method = RIO_ACCESS_FILE;
        a->method_param = optarg;
        break;
      case 'G':
        ++a->debugging;
        break;
      default:  // "-g" too: the option string takes it, the program has no use for it
        usage(a);
    }
  }
  if (optind < argc) usage(a);
}

using device_list = std::vector<unique_malloc<listed_device>>;

// Reads every device that passes the filter; returns them newest first.
device_list scan_devices(rio_access* a, rio_filter* filter, int show) {
  device_list found;
  for (rio_dev* d = a->devices; d != nullptr; d = d->next) {
    if (!rio_filter_match(filter, d)) continue;
    unique_malloc<listed_device> r(static_cast<listed_device*>(xmalloc(sizeof(listed_device))));
    r->dev = d;
    r->show = show;
    if (!rio_read_block(d, 0, r->config, kFabricConfigCopy)) {
      fprintf(stderr, "Unable to read %d bytes of configuration space.", show);
      continue;
    }
    rio_setup_cache(d, r->config, show);
    rio_fill_info(d, RIO_FILL_IDENT);
    found.push_back(std::move(r));
  }
  std::reverse(found.begin(), found.end());
  return found;
}

// Orders by network, then destination ID.
void sort_devices(device_list* devices) {
  std::stable_sort(devices->begin(), devices->end(), [](const auto& x, const auto& y) {
    if (x->dev->net != y->dev->net) return x->dev->net < y->dev->net;
    return x->dev->destid < y->dev->destid;
  });
}

struct access_releaser {
  void operator()(rio_access* a) const { rio_cleanup(a); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s\n", kVersion);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printf(kUsage, "/usr/share/misc/rio.ids");
    return 0;
  }
  std::unique_ptr<rio_access, access_releaser> access(rio_alloc());
  rio_access* a = access.get();
  if (a == nullptr)
    die("Unable to allocate %d bytes of memory", static_cast<int>(sizeof(rio_access)));
  a->error = die;
  rio_filter filter;
  rio_filter_init(a, &filter);
  fabric_settings s;
  parse_options(argc, argv, a, &filter, &s);
  rio_init(a);
  rio_scan_bus(a);
  device_list devices = scan_devices(a, &filter, fabric_show_size(s.hex));
  sort_devices(&devices);
  for (const unique_malloc<listed_device>& r : devices)
    fabric_print_device(stdout, a, r->dev, r->config, r->show, s);
  devices.clear();
  access.reset();
  if (fflush(stdout) != 0 || ferror(stdout)) die("write error: %s", strerror(errno));
  return 0;
}
