# The host commands as the page calls them, over a real store (db_commands_fuzz.cpp).
FUZZ_FLAGS=(-max_len=16384)
source "$ZELVOR_ROOT/fuzz/lib/seeds.sh"

# Seeds: the page's calls one by one, and the calls that receiving a first
# message makes, in order (its user, conversation, member and message, then
# the reads), with the ids of the records made before.
seed() {
  page_messages | seed_lines "$1" call
  cat >"$1/first-message" <<'JSON'
{"cmd":"db_get_user_by_pubkey","payload":{"publicKey":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}}
{"cmd":"db_create_user","payload":{"publicKey":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","name":"User bbbbbbbb","picture":null}}
{"cmd":"db_create_group","payload":{"name":"DM: bbbbbbbb","recipientPubkey":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","isGroup":false,"id":"6f1c0b52-8d0e-4a57-9a43-2f2d4d1f8c11"}}
{"cmd":"db_add_group_member","payload":{"groupId":"@g","userId":"@u","role":"admin"}}
{"cmd":"db_create_message","payload":{"content":"hi \ud83d\ude00","authorId":"@u","groupId":"@g","status":"received","kind":21000,"nostrEventId":"00000000000000000000000000000000000000000000000000000000000000a1","createdAt":1700000000000}}
{"cmd":"db_update_message","payload":{"id":"@m","content":"edited","status":"sent"}}
{"cmd":"db_get_groups_with_last_message","payload":{}}
{"cmd":"db_get_pending_messages","payload":{"groupId":"@g"}}
{"cmd":"db_delete_group","payload":{"id":"@g"}}
JSON
  printf '\x01%s' 'a record made of these bytes' >"$1/records"
}
