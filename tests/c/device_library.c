/*
 * Standalone test of the device library, without Python: the bytes of the
 * protocol's worked example, the identifiers of known index lists, the heap
 * use of every function and the caller-owned sets. It builds for any host or
 * cross target (scripts/firmware.sh runs it on x86-64 and on a big-endian
 * target under qemu-user and compares the packets it prints).
 *
 * Link it with -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free:
 * the library's calls then go through the counters below, which can also
 * refuse a chosen allocation. Compile the library and the test with
 * -DSTREAM_ASSERT_HANDLER=count_failed_check, which counts instead of aborting.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stream_packet.h"
#include "stream_parameter_set.h"

void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
void __real_free(void *block);
void *__wrap_malloc(size_t size);
void *__wrap_calloc(size_t count, size_t size);
void *__wrap_realloc(void *block, size_t size);
void __wrap_free(void *block);

static struct {
    unsigned allocations; /* successful ones since the last reset */
    long live;            /* blocks allocated since the last reset and not yet freed */
    unsigned refuse_at;   /* 1-based number of the attempt to refuse; 0 for none */
    unsigned attempts;
} heap;

static void heap_reset(unsigned refuse_at)
{
    heap.allocations = 0;
    heap.live = 0;
    heap.attempts = 0;
    heap.refuse_at = refuse_at;
}

static void *counted(void *block)
{
    if (block != NULL) {
        heap.allocations++;
        heap.live++;
    }
    return block;
}

static int refused(void)
{
    return ++heap.attempts == heap.refuse_at;
}

void *__wrap_malloc(size_t size)
{
    return refused() ? NULL : counted(__real_malloc(size));
}

void *__wrap_calloc(size_t count, size_t size)
{
    return refused() ? NULL : counted(__real_calloc(count, size));
}

/* The library never reallocates; counted all the same, so that no block escapes. */
void *__wrap_realloc(void *block, size_t size)
{
    if (block != NULL) {
        heap.live--;
    }
    return refused() ? NULL : counted(__real_realloc(block, size));
}

void __wrap_free(void *block)
{
    if (block != NULL) {
        heap.live--;
    }
    __real_free(block);
}

static unsigned failures;

void count_failed_check(void);

static unsigned failed_checks;

void count_failed_check(void)
{
    failed_checks++;
}

#define CHECK(condition)                                                         \
    do {                                                                         \
        if (!(condition)) {                                                      \
            printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            failures++;                                                          \
        }                                                                        \
    } while (0)

#define CHECK_BYTES(actual, expected, length) CHECK(memcmp((actual), (expected), (length)) == 0)

/* Prints a packet, so that runs on different targets can be compared byte for byte. */
static void show(const char *label, const uint8_t *bytes, int length)
{
    int i;
    printf("%s:", label);
    for (i = 0; i < length; ++i) {
        printf(" %02X", bytes[i]);
    }
    printf("\n");
}

/* The worked example: index 1 with 4 value bytes, then index 2 with 2. */
static uint8_t value_1[4] = {0x11, 0x22, 0x33, 0x44};
static uint8_t value_2[2] = {0x55, 0x66};
#define R 0xA5 /* the reserved byte, left as the buffer held it */
static const uint8_t example_identifier[20] = {0x01, 0x85, 0x9B, R,    0x00, 0x00, 0x00,
                                               0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00,
                                               0x02, 0x00, 0x00, 0x00, 0x02, 0x00};
static const uint8_t example_data[16] = {0x02, 0x85, 0x9B, R,    0xE8, 0x03, 0x00, 0x00,
                                         0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

static void add_example_parameters(stream_parameter_set_t *set)
{
    stream_fixed_size_parameter_t first = {1, sizeof value_1, value_1};
    stream_fixed_size_parameter_t second = {2, sizeof value_2, value_2};
    CHECK(stream_parameter_set_add(set, first) == STREAM_PARAM_SET_SUCCESS);
    CHECK(stream_parameter_set_add(set, second) == STREAM_PARAM_SET_SUCCESS);
}

/* Encodes the example set's identifier packet and first data packet (at 1000)
 * and checks them against the worked example. */
static void check_example_packets(stream_parameter_set_t *set, const char *label)
{
    uint8_t out[STREAM_PACKET_IDENTIFIER_SIZE(2) + 1];
    char name[64];

    memset(out, R, sizeof out);
    CHECK(stream_packet_create_identifier(set, out, sizeof out, 0, 0) ==
          (int)STREAM_PACKET_IDENTIFIER_SIZE(2));
    CHECK_BYTES(out, example_identifier, sizeof example_identifier);
    CHECK(out[sizeof example_identifier] == R);
    snprintf(name, sizeof name, "%s identifier packet", label);
    show(name, out, (int)sizeof example_identifier);

    memset(out, R, sizeof out);
    CHECK(stream_packet_create_data(set, out, sizeof out, 1000, 0) ==
          (int)STREAM_PACKET_DATA_SIZE(sizeof value_1 + sizeof value_2));
    CHECK_BYTES(out, example_data, sizeof example_data);
    snprintf(name, sizeof name, "%s data packet", label);
    show(name, out, (int)sizeof example_data);
}

static void heap_set_encodes_the_worked_example(void)
{
    stream_parameter_set_t *set;

    heap_reset(0);
    set = stream_parameter_set_create(2);
    CHECK(set != NULL && heap.allocations == 2);
    add_example_parameters(set);
    CHECK(set->parameter_set_identifier == 0x9B85 && set->payload_size == 6);
    check_example_packets(set, "heap set");
    CHECK(heap.allocations == 2);
    stream_parameter_set_destroy(set);
    CHECK(heap.live == 0);
}

static void caller_owned_set_encodes_the_worked_example_without_heap(void)
{
    static stream_fixed_size_parameter_t storage[2];
    static stream_parameter_set_t set;
    stream_fixed_size_parameter_t third = {3, 1, value_2};

    /* Whatever the storage held before, init leaves an empty fresh set. */
    memset(&set, 0x5A, sizeof set);
    heap_reset(0);
    CHECK(stream_parameter_set_init(&set, storage, 2) == STREAM_PARAM_SET_SUCCESS);
    CHECK(set.parameters == storage && set.parameter_count == 0 && set.parameter_count_max == 2);
    CHECK(set.parameter_set_identifier == 0xFFFF && set.payload_size == 0);
    CHECK(set.definition_identifier == 0 && set.last_header_transmission_timestamp == 0 &&
          set.last_data_transmission_timestamp == 0 && set.last_transmission_sequence_number == 0);
    add_example_parameters(&set);
    CHECK(stream_parameter_set_add(&set, third) == STREAM_PARAM_SET_ERROR_FULL);
    check_example_packets(&set, "caller-owned set");
    CHECK(heap.allocations == 0);

    CHECK(stream_parameter_set_init(NULL, storage, 2) == STREAM_PARAM_SET_ERROR_INVALID);
    CHECK(stream_parameter_set_init(&set, NULL, 2) == STREAM_PARAM_SET_ERROR_INVALID);
    CHECK(stream_parameter_set_init(&set, storage, 0) == STREAM_PARAM_SET_ERROR_INVALID);
}

/* Identifiers of index lists, among them indices whose four bytes all differ. */
static void identifiers_hash_the_little_endian_index_bytes(void)
{
    static const struct {
        uint32_t indices[3];
        size_t count;
        uint16_t identifier;
    } cases[] = {
        {{0}, 0, 0xFFFF},    {{1}, 1, 0xF274},           {{1, 2}, 2, 0x9B85},
        {{2, 1}, 2, 0xC82C}, {{1, 3}, 2, 0xED31},        {{1, 2, 3}, 3, 0x93F6},
        {{0}, 1, 0x84C0},    {{0x01020304u}, 1, 0x6122}, {{0xA1B2C3D4u, 7}, 2, 0x07D5},
    };
    size_t c;
    size_t i;

    for (c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        stream_fixed_size_parameter_t storage[3];
        stream_parameter_set_t set;
        CHECK(stream_parameter_set_init(&set, storage, 3) == STREAM_PARAM_SET_SUCCESS);
        for (i = 0; i < cases[c].count; ++i) {
            stream_fixed_size_parameter_t parameter = {cases[c].indices[i], 1, NULL};
            CHECK(stream_parameter_set_add(&set, parameter) == STREAM_PARAM_SET_SUCCESS);
        }
        if (set.parameter_set_identifier != cases[c].identifier) {
            printf("case %u: identifier %04X, expected %04X\n", (unsigned)c,
                   set.parameter_set_identifier, cases[c].identifier);
            failures++;
        }
    }
}

static void parse_identifier_makes_exactly_the_sets_two_allocations(void)
{
    stream_parameter_set_t *set;
    unsigned refuse;

    heap_reset(0);
    set = stream_packet_parse_identifier(example_identifier, sizeof example_identifier);
    CHECK(heap.allocations == 2);
    CHECK(set != NULL);
    if (set == NULL) {
        return;
    }
    CHECK(set->parameter_count == 2 && set->parameter_count_max == 2);
    CHECK(set->parameter_set_identifier == 0x9B85 && set->payload_size == 6);
    CHECK(set->parameters[0].index == 1 && set->parameters[0].size == 4);
    CHECK(set->parameters[1].index == 2 && set->parameters[1].size == 2);
    CHECK(set->parameters[0].data == NULL && set->parameters[1].data == NULL);
    stream_parameter_set_destroy(set);
    CHECK(heap.live == 0);

    /* Either block refused: no set, and nothing left allocated. */
    for (refuse = 1; refuse <= 2; ++refuse) {
        heap_reset(refuse);
        CHECK(stream_packet_parse_identifier(example_identifier, sizeof example_identifier) ==
              NULL);
        CHECK(heap.live == 0);
    }
}

#define MANY 1000
static uint8_t many_items_packet[STREAM_PACKET_IDENTIFIER_SIZE(MANY)];

/* Writes the identifier packet of MANY items with these indices (repeats
 * allowed, as only a hostile sender would have them) and sizes 0 to 4. */
static void write_many_items_packet(const uint32_t *indices)
{
    static stream_fixed_size_parameter_t storage[MANY];
    stream_parameter_set_t set;
    size_t i;

    CHECK(stream_parameter_set_init(&set, storage, MANY) == STREAM_PARAM_SET_SUCCESS);
    for (i = 0; i < MANY; ++i) {
        storage[i].index = indices[i];
        storage[i].size = (uint16_t)(i % 5);
        storage[i].data = NULL;
    }
    set.parameter_count = MANY;
    CHECK(parameter_set_recalculate_hash(&set) == STREAM_PARAM_SET_SUCCESS);
    CHECK(stream_packet_create_identifier(&set, many_items_packet, sizeof many_items_packet, 0,
                                          0) == (int)sizeof many_items_packet);
}

static void parse_identifier_keeps_wire_order_and_refuses_repeats_in_any_order(void)
{
    uint32_t indices[MANY];
    stream_parameter_set_t *set;
    size_t i;

    /* 7919 is prime to MANY: a permutation of 0 .. MANY - 1, spread over all four bytes. */
    for (i = 0; i < MANY; ++i) {
        indices[i] = (uint32_t)(i * 7919 % MANY) * 0x01010101u;
    }
    write_many_items_packet(indices);
    heap_reset(0);
    set = stream_packet_parse_identifier(many_items_packet, sizeof many_items_packet);
    CHECK(set != NULL && heap.allocations == 2);
    if (set == NULL) {
        return;
    }
    for (i = 0; i < MANY; ++i) {
        CHECK(set->parameters[i].index == indices[i] && set->parameters[i].size == i % 5);
    }
    stream_parameter_set_destroy(set);

    indices[500] = indices[3];
    write_many_items_packet(indices);
    heap_reset(0);
    CHECK(stream_packet_parse_identifier(many_items_packet, sizeof many_items_packet) == NULL);
    CHECK(heap.live == 0);
}

static void packet_functions_other_than_parse_identifier_never_allocate(void)
{
    static const uint8_t event_packet[14] = {0x0B, 0x34, 0x12, R,    0x04, 0x03, 0x02,
                                             0x01, 0xCD, 0xAB, 0x62, 0x6F, 0x6F, 0x74};
    static uint8_t received_1[4];
    static uint8_t received_2[2];
    stream_fixed_size_parameter_t storage[2] = {{1, 4, received_1}, {2, 2, received_2}};
    stream_parameter_set_t set;
    stream_event_t event;
    uint8_t out[sizeof event_packet];

    CHECK(stream_parameter_set_init(&set, storage, 2) == STREAM_PARAM_SET_SUCCESS);
    set.parameter_count = 2;
    CHECK(parameter_set_recalculate_hash(&set) == STREAM_PARAM_SET_SUCCESS);
    heap_reset(0);

    CHECK(stream_packet_parse_data(example_data, sizeof example_data, &set) ==
          STREAM_PACKET_SUCCESS);
    CHECK_BYTES(received_1, value_1, sizeof value_1);
    CHECK_BYTES(received_2, value_2, sizeof value_2);

    CHECK(stream_packet_parse_event(event_packet, sizeof event_packet, &event) ==
          STREAM_PACKET_SUCCESS);
    CHECK(event.event_id == 0x1234 && event.timestamp == 0x01020304u &&
          event.event_sequence == 0xABCD);
    CHECK(event.event_data == event_packet + 10 && event.event_size == 4);

    memset(out, R, sizeof out);
    CHECK(stream_packet_create_event(out, sizeof out, event) == (int)STREAM_PACKET_EVENT_SIZE(4));
    CHECK_BYTES(out, event_packet, sizeof event_packet);
    show("event packet", out, (int)sizeof out);
    CHECK(heap.allocations == 0);
}

/* Timestamps and sequence numbers whose bytes all differ. */
static void data_packets_carry_little_endian_timestamps_and_sequence_numbers(void)
{
    static const uint8_t expected_header[10] = {0x02, 0x85, 0x9B, R,    0x04,
                                                0x03, 0x02, 0x01, 0x02, 0x01};
    stream_fixed_size_parameter_t storage[2];
    stream_parameter_set_t set;
    uint8_t out[STREAM_PACKET_DATA_SIZE(6)];

    CHECK(stream_parameter_set_init(&set, storage, 2) == STREAM_PARAM_SET_SUCCESS);
    add_example_parameters(&set);
    set.last_transmission_sequence_number = 0x0102;
    memset(out, R, sizeof out);
    CHECK(stream_packet_create_data(&set, out, sizeof out, 0x01020304u, 0) == (int)sizeof out);
    CHECK_BYTES(out, expected_header, sizeof expected_header);
    CHECK(set.last_transmission_sequence_number == 0x0103);
    show("data packet, sequence 0x0102", out, (int)sizeof out);
}

/* The one consistency check that a caller can reach: entries claimed without
 * an array. Here the handler returns, so the call completes. */
static void consistency_checks_reach_the_assert_handler(void)
{
    stream_parameter_set_t set;

    memset(&set, 0, sizeof set);
    set.parameter_count = 1;
    failed_checks = 0;
    CHECK(parameter_set_recalculate_hash(&set) == STREAM_PARAM_SET_SUCCESS);
    CHECK(failed_checks == 1);
}

int main(void)
{
    static const struct {
        const char *name;
        void (*run)(void);
    } tests[] = {
#define TEST(name) {#name, name}
        TEST(heap_set_encodes_the_worked_example),
        TEST(caller_owned_set_encodes_the_worked_example_without_heap),
        TEST(identifiers_hash_the_little_endian_index_bytes),
        TEST(parse_identifier_makes_exactly_the_sets_two_allocations),
        TEST(parse_identifier_keeps_wire_order_and_refuses_repeats_in_any_order),
        TEST(packet_functions_other_than_parse_identifier_never_allocate),
        TEST(data_packets_carry_little_endian_timestamps_and_sequence_numbers),
        TEST(consistency_checks_reach_the_assert_handler),
#undef TEST
    };
    static char output_buffer[BUFSIZ];
    unsigned passed = 0;
    size_t i;

    /* A static libc may route its own allocations through the counters too;
     * with a buffer of its own, printing allocates nothing. */
    setvbuf(stdout, output_buffer, _IOLBF, sizeof output_buffer);
    for (i = 0; i < sizeof tests / sizeof tests[0]; ++i) {
        unsigned failures_before = failures;
        tests[i].run();
        if (failures == failures_before) {
            passed++;
        } else {
            printf("FAILED: %s\n", tests[i].name);
        }
    }
    printf("device_library: %u passed, %u failed\n", passed,
           (unsigned)(sizeof tests / sizeof tests[0]) - passed);
    return passed == sizeof tests / sizeof tests[0] ? EXIT_SUCCESS : EXIT_FAILURE;
}
