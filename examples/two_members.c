/* A complete host in C: two members form a group, then one sends the other an audio frame and a
 * chat text. The "network" is this function handing bytes from one member to the other.
 *
 * Build against an installed library:
 *   cc two_members.c $(pkg-config --cflags --libs zerv_stack) -o two_members
 * or with CMake: find_package(zerv_stack) and link zerv_stack::zerv_stack (see CMakeLists.txt). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zerv_stack.h"

static int fail(const char* what) {
  char* why = zerv_last_error();
  fprintf(stderr, "%s failed: %s\n", what, why);
  zerv_string_free(why);
  return 0;
}

/* Decodes standard base64 with padding into out (room for n * 3 / 4 bytes); returns the length,
 * or -1 for a character outside the alphabet. */
static long base64_decode(const char* in, size_t n, unsigned char* out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned long bits = 0;
  int have = 0;
  long len = 0;
  for (size_t i = 0; i < n && in[i] != '='; ++i) {
    const char* p = strchr(alphabet, in[i]);
    if (p == NULL || in[i] == '\0') return -1;
    bits = (bits << 6 | (unsigned long)(p - alphabet)) & 0xFFFFFF;
    if ((have += 6) >= 8) out[len++] = (unsigned char)(bits >> (have -= 8));
  }
  return len;
}

/* Finds the payload_received event in a node's JSON event array and decodes its plaintext and
 * payload format. A real host would use its JSON parser; the keys come in a fixed order. */
static unsigned char* received_payload(const char* events, size_t* len, unsigned char* codec) {
  const char* event = strstr(events, "{\"kind\":\"payload_received\"");
  const char* c = event ? strstr(event, "\"codec\":") : NULL;
  const char* b64 = event ? strstr(event, "\"plaintext_b64\":\"") : NULL;
  if (c == NULL || b64 == NULL) return NULL;
  *codec = (unsigned char)atoi(c + strlen("\"codec\":"));
  b64 += strlen("\"plaintext_b64\":\"");
  size_t n = (size_t)(strchr(b64, '"') - b64);
  unsigned char* out = malloc(n / 4 * 3 + 3);
  long decoded = out ? base64_decode(b64, n, out) : -1;
  if (decoded < 0) {
    free(out);
    return NULL;
  }
  *len = (size_t)decoded;
  return out;
}

/* Hands a send result to the receiving member: strips the 4-byte caller tag, gives the frame to
 * the receiver's node and returns the plaintext that the node delivered. */
static unsigned char* deliver(ZervBuffer sent, uint32_t node, uint32_t mls, size_t* len,
                              unsigned char* codec) {
  char* events = zerv_node_on_wire(node, mls, sent.data + 4, sent.len - 4);
  printf("  receiver's node events: %s\n", events);
  unsigned char* plaintext = received_payload(events, len, codec);
  if (plaintext == NULL) fprintf(stderr, "no payload was delivered\n");
  zerv_string_free(events);
  zerv_buffer_free(sent);
  return plaintext;
}

static int exchange(uint32_t alice, uint32_t alice_node, uint32_t bob, uint32_t bob_node) {
  int ok = 1;
  size_t len = 0;
  unsigned char codec = 0;

  /* Audio: a 120-byte Opus frame, CBOR payload format (0). */
  uint32_t alice_audio = vokt_client_create(), bob_audio = vokt_client_create();
  unsigned char opus[120];
  memset(opus, 0x5A, sizeof opus);
  ZervBuffer sent = vokt_client_send(alice_audio, alice_node, alice, 1, 7, 960, opus, sizeof opus, 0);
  unsigned char* payload = sent.data ? deliver(sent, bob_node, bob, &len, &codec) : NULL;
  if (payload == NULL) {
    ok = sent.data ? 0 : fail("vokt_client_send");
  } else {
    char* result = vokt_client_accept(bob_audio, zerv_node_epoch(bob_node), payload, len, codec);
    printf("audio accepted: %s\n", result);
    ok = strstr(result, "\"status\":\"new\"") != NULL;
    zerv_string_free(result);
    free(payload);
  }
  vokt_client_destroy(alice_audio);
  vokt_client_destroy(bob_audio);
  if (!ok) return 0;

  /* Text: one chat message, message id 1. */
  uint32_t alice_text = druv_client_create(), bob_text = druv_client_create();
  const char* text = "hello from alice";
  sent = druv_client_send(alice_text, alice_node, alice, 2, 1, (const uint8_t*)text, strlen(text), 0);
  payload = sent.data ? deliver(sent, bob_node, bob, &len, &codec) : NULL;
  if (payload == NULL) {
    ok = sent.data ? 0 : fail("druv_client_send");
  } else {
    char* result = druv_client_accept(bob_text, zerv_node_epoch(bob_node), payload, len, codec);
    printf("text accepted: %s\n", result);
    ok = strstr(result, "\"text\":\"hello from alice\"") != NULL;
    zerv_string_free(result);
    free(payload);
  }
  druv_client_destroy(alice_text);
  druv_client_destroy(bob_text);
  return ok;
}

int main(void) {
  int ok = 0;
  uint32_t alice_node = 0, bob_node = 0;

  /* Each member has an MLS participant; alice's starts a one-member group. */
  uint32_t alice = zerv_mls_create((const uint8_t*)"alice", 5);
  uint32_t bob = zerv_mls_create((const uint8_t*)"bob", 3);
  if (alice == 0 || bob == 0) {
    fail("zerv_mls_create");
    goto done;
  }

  /* Bob's key package travels to alice; her Welcome travels back. */
  ZervBuffer key_package = zerv_mls_export_key_package(bob);
  if (key_package.data == NULL) {
    fail("zerv_mls_export_key_package");
    goto done;
  }
  ZervBuffer welcome = zerv_mls_invite(alice, key_package.data, key_package.len);
  zerv_buffer_free(key_package);
  if (welcome.data == NULL) {
    fail("zerv_mls_invite");
    goto done;
  }
  int joined = zerv_mls_accept_welcome(bob, welcome.data, welcome.len);
  zerv_buffer_free(welcome);
  if (!joined) {
    fail("zerv_mls_accept_welcome");
    goto done;
  }
  printf("group formed: alice at epoch %llu, bob at epoch %llu\n",
         (unsigned long long)zerv_mls_epoch(alice), (unsigned long long)zerv_mls_epoch(bob));

  /* One node per member, in the group's epoch; member ids are the host's choice. */
  uint8_t group_id[16];
  if (!zerv_mls_group_id(alice, group_id)) {
    fail("zerv_mls_group_id");
    goto done;
  }
  alice_node = zerv_node_create(1, group_id);
  bob_node = zerv_node_create(2, group_id);
  zerv_node_bootstrap_creator(alice_node, zerv_mls_epoch(alice));
  zerv_node_bootstrap_joiner(bob_node, zerv_mls_epoch(bob), 0);
  char* events = zerv_node_drain_events(alice_node);
  printf("alice's node events: %s\n", events);
  zerv_string_free(events);

  ok = exchange(alice, alice_node, bob, bob_node);

done:
  zerv_node_destroy(alice_node);
  zerv_node_destroy(bob_node);
  zerv_mls_destroy(alice);
  zerv_mls_destroy(bob);
  printf("%s\n", ok ? "two-member exchange: ok" : "two-member exchange: FAILED");
  return ok ? 0 : 1;
}
