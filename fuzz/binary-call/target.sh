# The binary route's body and the record values it carries (binary_call_fuzz.cpp).
FUZZ_FLAGS=(-max_len=65536)
source "$ZELVOR_ROOT/fuzz/lib/seeds.sh"

# binary_call DIR NAME JSON [FIELD...]: the body of a call as the bridge
# sends it (the mode byte first), with each FIELD's bytes after the JSON.
binary_call() {
  local dir="$1" name="$2" json="$3"
  shift 3
  { printf '\x00'; le32 "${#json}"; printf '%s' "$json"; for f in "$@"; do printf '%b' "$f"; done; } >"$dir/$name"
}

# Seeds: the record calls of the vault's records, as the page makes them on
# the binary route, and the base64 texts of records.
seed() {
  binary_call "$1" save '{"cmd":"plugin:vault|save_store_record","binary":[["value",5]],"payload":{"key":"zelvor_mls_state"}}' '\x00\x01\x02\xfe\xff'
  binary_call "$1" save-empty '{"cmd":"plugin:vault|save_store_record","binary":[["value",0]],"payload":{"key":"zelvor_identity"}}'
  binary_call "$1" get '{"cmd":"plugin:vault|get_store_record","payload":{"key":"zelvor_mls_state","encoding":"bytes"},"binary":[]}'
  binary_call "$1" two '{"cmd":"plugin:vault|save_store_record","binary":[["value",3],["extra",2]],"payload":{"key":"k","note":"\u00e9"}}' 'abc' '\x80\x81'
  binary_call "$1" array '{"cmd":"plugin:vault|save_store_record","binary":[],"payload":{"key":"k","value":[0,1,255]}}'
  binary_call "$1" text '{"cmd":"plugin:vault|save_store_record","binary":[],"payload":{"key":"k","value":"AAH/","encoding":"base64"}}'
  printf '\x01AAECAwQ=' >"$1/base64-1"
  printf '\x01/+8=' >"$1/base64-2"
  printf '\x01' >"$1/base64-empty"
}
