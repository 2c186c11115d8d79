import { Logo } from "../../components/Logo";

/** Fills the main column while no conversation is open. */
export function WelcomePane() {
  return (
    <div className="welcome-pane" data-screen="welcome">
      <Logo size={120} />
      <h2 className="welcome-title">Welcome to Zelvor</h2>
      <p className="welcome-line">Select a chat to start messaging securely.</p>
    </div>
  );
}
