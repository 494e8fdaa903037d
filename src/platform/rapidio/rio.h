/* RapidIO access library (interface version 2), user-space stand-in.
 *
 * Gives programs the device list of a RapidIO fabric, each device's
 * configuration space, device filters and vendor/device names. On this
 * machine there is no fabric: configuration spaces come from a text file
 * (access method RIO_ACCESS_FILE) and names from an ID database file. Both
 * file formats are described in the README.
 *
 * Calling order: rio_alloc, set the public fields of the access record,
 * rio_filter_init / rio_filter_parse_*, rio_init, rio_scan_bus, then the
 * per-device calls, and rio_cleanup last. Not thread-safe: one access record
 * is used by one thread at a time.
 *
 * Errors: fatal problems (unreadable or malformed configuration file,
 * malformed ID database, memory exhaustion) are passed to the access
 * record's `error` routine, which is expected not to return; if it does,
 * the operation fails as its comment says. */
#ifndef KDL_PLATFORM_RAPIDIO_RIO_H_
#define KDL_PLATFORM_RAPIDIO_RIO_H_

#ifdef __cplusplus
extern "C" {
#endif

#define RIO_LIB_VERSION 2

/* Access methods. Method 1 is the target's fabric driver, which this
 * stand-in does not provide. */
#define RIO_ACCESS_AUTO 0
#define RIO_ACCESS_FILE 2

/* The ID database used when the caller names none. */
#define RIO_DEFAULT_ID_FILE "/usr/share/misc/rio.ids"

/* Largest configuration space a device may have (24-bit offsets). */
#define RIO_MAX_CONFIG_SIZE 0x1000000

/* Bits of rio_fill_info's request and of rio_dev.known_fields. */
#define RIO_FILL_IDENT 1 /* vendor, device, assembly vendor, assembly device */

/* Lookup kinds of rio_lookup_name: a combination of the bits below. */
#define RIO_LOOKUP_VENDOR 1
#define RIO_LOOKUP_DEVICE 2
#define RIO_LOOKUP_ASSEMBLY 8 /* use the assembly IDs and the assembly names */

typedef void (*rio_message_fn)(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

struct rio_private;
struct rio_dev_data;
struct rio_dev;

/* One access record: settings, callbacks and, after rio_scan_bus, the
 * device list. Allocated by rio_alloc, freed by rio_cleanup. */
struct rio_access {
  unsigned int method;      /* RIO_ACCESS_AUTO (default) or RIO_ACCESS_FILE */
  const char *method_param; /* the configuration file; caller-owned, must
                               live until rio_cleanup */
  int numeric_ids;          /* non-zero: lookups give numbers, not names */
  const char *id_file_name; /* ID database; defaults to RIO_DEFAULT_ID_FILE;
                               caller-owned like method_param */
  int debugging;            /* > 0: trace file access through `debug` */
  rio_message_fn error;     /* fatal errors; should not return */
  rio_message_fn warning;   /* problems the library works around */
  rio_message_fn debug;     /* trace lines when debugging > 0 */
  struct rio_dev *devices;  /* filled by rio_scan_bus; owned by the library */
  struct rio_private *priv; /* the library's own state */
};

/* One device (processing element) of the fabric. Owned by the library. */
struct rio_dev {
  struct rio_dev *next;
  unsigned short net;           /* network number */
  char tag;                     /* one-character tag the fabric gives the device,
                                   '?' when it gives none */
  unsigned short destid;        /* destination ID within the network */
  int known_fields;             /* RIO_FILL_* bits of the fields below that are set */
  unsigned short vendor_id;     /* from scanning, always known */
  unsigned short device_id;     /* from scanning, always known */
  unsigned short asm_vendor_id; /* after rio_fill_info(RIO_FILL_IDENT) */
  unsigned short asm_device_id; /* after rio_fill_info(RIO_FILL_IDENT) */
  struct rio_access *access;
  struct rio_dev_data *data; /* the library's own state */
};

/* Device filter: a field of -1 matches anything. */
struct rio_filter {
  int net;
  int vendor;
  int device;
};

/* Returns a zeroed access record with the defaults set (error routine
 * printing "rio: MESSAGE" and exiting with status 1), or NULL when memory
 * is exhausted. The caller frees it with rio_cleanup. */
struct rio_access *rio_alloc(void);

/* Loads the fabric through the chosen access method: with RIO_ACCESS_FILE
 * (or RIO_ACCESS_AUTO and a method_param), reads and checks the whole
 * configuration file; unless numeric_ids is set, also reads the ID database
 * (see rio_lookup_name). Returns 0, or -1 after calling `error` (no usable
 * method, unreadable or malformed file). */
int rio_init(struct rio_access *a);

/* Frees the device list, the library state and the record itself. */
void rio_cleanup(struct rio_access *a);

/* Builds a->devices, in the order the fabric lists them, with net, tag,
 * destid, vendor_id and device_id set. Returns 0, or -1 (before rio_init
 * succeeded, or after `error` on memory exhaustion). */
int rio_scan_bus(struct rio_access *a);

/* Copies `len` bytes of the device's configuration space from offset `pos`
 * into `buf`. Returns 1 on success, 0 when the range lies outside the
 * device's space (nothing is copied then). */
int rio_read_block(struct rio_dev *d, int pos, unsigned char *buf, int len);

/* Tells the library that `cache` holds the first `len` bytes of the
 * device's configuration space; later reads by rio_fill_info use it. The
 * caller keeps ownership; it must live as long as the device. */
void rio_setup_cache(struct rio_dev *d, unsigned char *cache, int len);

/* Fills the fields named by `flags` (RIO_FILL_*) that are not known yet.
 * Returns the bits of `flags` that are known afterwards. */
int rio_fill_info(struct rio_dev *d, int flags);

/* Sets every field of the filter to -1 (match anything). */
void rio_filter_init(struct rio_access *a, struct rio_filter *f);

/* "[NET]": a hexadecimal network number 0 to ffff; empty or "*" matches
 * any. Returns NULL, or a static error text (the filter is unchanged). */
const char *rio_filter_parse_net(struct rio_filter *f, const char *text);

/* "[VENDOR][:[DEVICE]]": hexadecimal IDs 0 to ffff; an empty part or "*"
 * matches any. Returns NULL, or a static error text (the filter is
 * unchanged). */
const char *rio_filter_parse_id(struct rio_filter *f, const char *text);

/* Returns 1 when the device passes the filter, 0 otherwise. */
int rio_filter_match(struct rio_filter *f, struct rio_dev *d);

/* Writes the name of a vendor, device or assembly into `buf` (at most
 * size - 1 characters and a NUL) and returns `buf`. `flags` is a
 * RIO_LOOKUP_* combination; with RIO_LOOKUP_ASSEMBLY the assembly IDs are
 * used. With numeric_ids set, or for IDs the database does not know, the
 * names are numbers: see the README for the exact texts. The ID database
 * is read by rio_init or else at the first lookup that needs it (once); a
 * database that cannot be
 * opened knows no names (a warning is given unless it is the default one
 * and does not exist); a malformed one is passed to `error`. */
char *rio_lookup_name(struct rio_access *a, char *buf, int size, int flags, unsigned vendor,
                      unsigned device, unsigned asm_vendor, unsigned asm_device);

#ifdef __cplusplus
}
#endif

#endif /* KDL_PLATFORM_RAPIDIO_RIO_H_ */
