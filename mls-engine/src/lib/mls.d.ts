/** Answer of the engine's result-giving operations; all three keys are always present. */
export interface MlsResult {
  success: boolean;
  /** On success a text: an acknowledgement, a decimal integer, compact JSON or base64. */
  data: string | undefined;
  /** On failure: context, colon, blank, detail; or a fixed text. */
  error: string | undefined;
}

/** A successful decryption also names the sender: hex of its leaf's credential identity. */
export interface DecryptResult extends MlsResult {
  sender?: string;
  /** The epoch the message was encrypted in. */
  epoch?: number;
  /** The sender's generation in that epoch: its messages count up from 0 in the order written. */
  generation?: number;
}

export interface MlsModule {
  init_mls(identity: Uint8Array): MlsResult;
  is_initialized(): boolean;
  generate_key_package(): MlsResult;
  create_group(groupId: string): MlsResult;
  add_member(groupId: string, keyPackage: string): MlsResult;
  add_members_batch(groupId: string, keyPackagesJson: string): MlsResult;
  process_welcome(groupId: string, welcome: string): MlsResult;
  encrypt_message(groupId: string, plaintext: string): MlsResult;
  /**
   * With `expectedSender` (hex of a credential identity), a message that
   * another member sent fails ("Failed to process message: SenderMismatch")
   * and uses up no key.
   */
  decrypt_message(groupId: string, ciphertext: string, expectedSender?: string): DecryptResult;
  get_group_epoch(groupId: string): MlsResult;
  get_group_member_count(groupId: string): MlsResult;
  /** The members' credential identities (hex) as a JSON list, in leaf order: the creator's first. */
  get_group_members(groupId: string): MlsResult;
  has_group(groupId: string): boolean;
  remove_group(groupId: string): MlsResult;
  export_group_secret(groupId: string, label: string, context: Uint8Array, length: number): MlsResult;
  save_state(): MlsResult;
  load_state(snapshot: string): MlsResult;
  greet(): string;
  init_panic_hook(): void;
}

export interface MlsLoadOptions {
  /** The compiled code, when the runtime cannot fetch the page's assets. */
  wasmBinary?: ArrayBuffer | Uint8Array;
}

/** A fresh, independent engine. */
export function instantiateMls(options?: MlsLoadOptions): Promise<MlsModule>;
/** The page's one engine, loaded once. */
export function loadMls(options?: MlsLoadOptions): Promise<MlsModule>;
