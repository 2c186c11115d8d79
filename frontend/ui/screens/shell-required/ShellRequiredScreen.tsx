/** Shown when the page is opened outside the program's own window. */
export function ShellRequiredScreen() {
  return (
    <div className="screen shell-required" data-screen="shell-required">
      <h1 className="text-20 font-semibold text-primary">Zelvor requires its native shell</h1>
      <p className="shell-required-explanation text-14 text-secondary">
        Zelvor cannot run in a regular browser: the encrypted database and the secure key storage require
        the native shell. Start the program itself instead.
      </p>
      <code className="code-box">make run</code>
      <p className="shell-required-hint text-12 text-muted">
        To test with two users, run a second instance with a different app data directory.
      </p>
    </div>
  );
}
