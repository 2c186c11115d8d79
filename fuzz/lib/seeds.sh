# Seed helpers for the targets' target.sh. Source, don't run.

# seed_lines DIR PREFIX: one seed file per line of standard input
# (DIR/PREFIX-1, DIR/PREFIX-2, ...), without the line's end.
seed_lines() {
  local n=0 line
  while IFS= read -r line; do
    n=$((n + 1))
    printf '%s' "$line" >"$1/$2-$n"
  done
}

# le32 N: the four bytes of N, little-endian.
le32() {
  printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"
  printf "\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"
}

# The page messages of real calls, as the bridge writes them: one command of
# each kind the page sends, with the argument forms it uses.
page_messages() {
  cat <<'JSON'
{"cmd":"db_init","payload":{"encryptionKey":"1111111111111111111111111111111111111111111111111111111111111111"}}
{"cmd":"db_create_user","payload":{"publicKey":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"User aaaaaaaa","picture":null}}
{"cmd":"db_get_user_by_pubkey","payload":{"publicKey":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}
{"cmd":"db_create_group","payload":{"name":"DM: aaaaaaaa","recipientPubkey":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","isGroup":false,"id":"6f1c0b52-8d0e-4a57-9a43-2f2d4d1f8c11"}}
{"cmd":"db_add_group_member","payload":{"groupId":"6f1c0b52-8d0e-4a57-9a43-2f2d4d1f8c11","userId":"0b6e7c1e-55a1-4b38-b2d2-6c0a1f2e9d10","role":"admin"}}
{"cmd":"db_create_message","payload":{"content":"hello \ud83d\ude00 \u00e9","authorId":"0b6e7c1e-55a1-4b38-b2d2-6c0a1f2e9d10","groupId":"6f1c0b52-8d0e-4a57-9a43-2f2d4d1f8c11","status":"received","kind":21000,"nostrEventId":"00000000000000000000000000000000000000000000000000000000000000a1","createdAt":1700000000000}}
{"cmd":"db_create_message","payload":{"content":"a lone half \ud83d here","authorId":"x","groupId":"y","status":"pending","kind":0,"nostrEventId":null,"createdAt":null}}
{"cmd":"db_get_messages","payload":{"groupId":"6f1c0b52-8d0e-4a57-9a43-2f2d4d1f8c11","limit":null}}
{"cmd":"db_update_message","payload":{"id":"","content":null,"status":"sent"}}
{"cmd":"db_update_group","payload":{"id":"6f1c0b52-8d0e-4a57-9a43-2f2d4d1f8c11","name":"Chat with Bob","encryptedState":null}}
{"cmd":"db_get_groups_with_last_message","payload":{}}
{"cmd":"db_has_message_with_nostr_id","payload":{"nostrEventId":"00000000000000000000000000000000000000000000000000000000000000a1"}}
{"cmd":"set_pin_flag","payload":{"enabled":true}}
{"cmd":"greet","payload":{"name":"Zelvor"}}
{"cmd":"plugin:vault|save_store_record","payload":{"key":"zelvor_mls_state","value":[0,1,2,254,255]}}
{"cmd":"plugin:vault|save_store_record","payload":{"key":"zelvor_mls_state","value":"AAEC/v8="}}
{"cmd":"plugin:vault|get_store_record","payload":{"key":"zelvor_mls_state","encoding":"base64"}}
{"cmd":"plugin:vault|initialize","bytes":"AAECAwQFBgcICQ=="}
{"cmd":"db_get_all_users","payload":{"limit":-9223372036854775808,"big":18446744073709551615,"f":1.5e-7,"e":1e300,"z":-0.0}}
JSON
}
