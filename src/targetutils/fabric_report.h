// The report of one RapidIO device as fabric-lister prints it: identity and
// names, and on request its capabilities, extended features and a hex dump
// of its configuration space.
#ifndef KDL_TARGETUTILS_FABRIC_REPORT_H_
#define KDL_TARGETUTILS_FABRIC_REPORT_H_

#include <stdint.h>
#include <stdio.h>

#include "rio.h"

// Bytes of configuration space copied from every device.
constexpr int kFabricConfigCopy = 4096;

struct fabric_settings {
  int verbose = 0;       // count of -v
  int hex = 0;           // count of -x
  bool machine = false;  // -m
};

// Bytes of configuration space shown for `hex` -x options: 128, 1024 or
// 4096.
int fabric_show_size(int hex);

// The big-endian 32-bit word at byte `offset` of `config`.
// REQUIRES: offset + 4 <= kFabricConfigCopy.
uint32_t fabric_config_word(const unsigned char* config, unsigned offset);

// Prints the report of device `d` to `out`. `config` is the device's
// kFabricConfigCopy-byte copy, of which `show` bytes are dumped with -x.
// Names come from the access library (rio_lookup_name on `a`). An
// extended-feature chain is followed only within the copy and never
// through the same block twice, so a broken chain cannot run away.
void fabric_print_device(FILE* out, rio_access* a, rio_dev* d, const unsigned char* config,
                         int show, const fabric_settings& s);

#endif  // KDL_TARGETUTILS_FABRIC_REPORT_H_
