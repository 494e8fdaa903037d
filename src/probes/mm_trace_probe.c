/* mm-trace-probe: page allocation and freeing, swapping and waits on the
 * page cache (facility memory). */
#include "probe_tracer.h"

/* Markers of format "%u %p": an order or count, then a page. */
static void count_and_page(unsigned char event_id, va_list* args) {
  /* The arguments are read in the marker format's order, %u then %p. Any other order or type would
     take the wrong bytes from the va_list. */
  unsigned int count = va_arg(*args, unsigned int);
  void* page = va_arg(*args, void*);
  probe_trace_two(ltt_facility_memory_7F007B54, event_id, count, probe_pointer(page));
}

/* Markers of format "%p". */
static void pointer_only(unsigned char event_id, va_list* args) {
  void* pointer = va_arg(*args, void*);
  probe_trace_one(ltt_facility_memory_7F007B54, event_id, probe_pointer(pointer));
}

/* Event ids 0 to 5 follow the order of mm_markers. They are also the ids probe-vm-check's table
   expects for the memory facility. */
static void probe_mm_page_alloc(const char* format, ...) {
  va_list args;
  va_start(args, format);
  count_and_page(0, &args);
  va_end(args);
}

static void probe_mm_page_free(const char* format, ...) {
  va_list args;
  va_start(args, format);
  count_and_page(1, &args);
  va_end(args);
}

/* Swap-in's only argument is an unsigned long, not a pointer, so this probe reads it itself and
   truncates it to 32 bits instead of using pointer_only. */
static void probe_mm_swap_in(const char* format, ...) {
  va_list args;
  unsigned long address;

  va_start(args, format);
  address = va_arg(args, unsigned long);
  va_end(args);
  probe_trace_one(ltt_facility_memory_7F007B54, 2, (uint32_t)address);
}

static void probe_mm_swap_out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  pointer_only(3, &args);
  va_end(args);
}

static void probe_mm_filemap_wait_start(const char* format, ...) {
  va_list args;
  va_start(args, format);
  pointer_only(4, &args);
  va_end(args);
}

static void probe_mm_filemap_wait_end(const char* format, ...) {
  va_list args;
  va_start(args, format);
  pointer_only(5, &args);
  va_end(args);
}

/* Each format must equal its kernel marker's format. probe-vm-check changes one format and removes
   one marker, and expects this module to refuse to load both times with no probe left connected. */
static const struct probe_marker mm_markers[] = {
    {"mm_page_alloc", "%u %p", probe_mm_page_alloc},
    {"mm_page_free", "%u %p", probe_mm_page_free},
    {"mm_swap_in", "%lu", probe_mm_swap_in},
    {"mm_swap_out", "%p", probe_mm_swap_out},
    {"mm_filemap_wait_start", "%p", probe_mm_filemap_wait_start},
    {"mm_filemap_wait_end", "%p", probe_mm_filemap_wait_end},
};

static int __init probe_init(void) {
  return probe_connect_all(mm_markers, PROBE_COUNT(mm_markers), NULL, 0);
}

static void __exit probe_fini(void) {
  probe_disconnect_all(mm_markers, PROBE_COUNT(mm_markers), NULL, 0);
}

module_init(probe_init);
module_exit(probe_fini);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("MM Probe");
