import { Component, type ErrorInfo, type ReactNode } from "react";
import { logger } from "../../vault/logger";

interface State {
  hasError: boolean;
  error: Error | null;
}

/**
 * Replaces the whole window by a red panel with the error and its stack when
 * any screen below fails while being drawn. The panel stays until the page is
 * loaded again.
 */
export class ErrorBoundary extends Component<{ children?: ReactNode }, State> {
  state: State = { hasError: false, error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { hasError: true, error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    logger.error("[Zelvor] Screen failed:", error, info.componentStack);
  }

  render() {
    if (!this.state.hasError) return this.props.children;
    const error = this.state.error;
    return (
      <div className="error-panel" role="alert">
        <h1 className="text-20 font-bold">Something went wrong</h1>
        <p className="error-panel-message text-14">{error?.message ?? ""}</p>
        {error?.stack ? <pre className="error-panel-stack">{error.stack}</pre> : null}
      </div>
    );
  }
}
