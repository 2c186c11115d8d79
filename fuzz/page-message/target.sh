# The host's reader of page messages (page_message_fuzz.cpp).
FUZZ_FLAGS=(-max_len=65536)
source "$ZELVOR_ROOT/fuzz/lib/seeds.sh"

# Seeds: the page messages of real calls.
seed() {
  page_messages | seed_lines "$1" message
}
