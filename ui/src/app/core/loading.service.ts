import { Injectable } from '@angular/core';
import { BehaviorSubject, Observable } from 'rxjs';

export interface LoadingState {
  isLoading: boolean;
  message: string;
  progress?: number;
}

/** State of the full-window loading overlay. */
@Injectable({ providedIn: 'root' })
export class LoadingService {
  private readonly state = new BehaviorSubject<LoadingState>({
    isLoading: false,
    message: '',
    progress: 0,
  });

  /** The current state at once, then every change. */
  readonly loading$: Observable<LoadingState> = this.state.asObservable();

  get isLoading(): boolean {
    return this.state.value.isLoading;
  }

  get currentState(): LoadingState {
    return this.state.value;
  }

  show(message?: string, progress?: number): void {
    const next: LoadingState = { isLoading: true, message: message ? message : 'Loading' };
    if (progress !== undefined) {
      next.progress = progress;
    }
    this.state.next(next);
  }

  hide(): void {
    this.state.next({ isLoading: false, message: '', progress: 0 });
  }

  updateProgress(value: number, message?: string): void {
    const current = this.state.value;
    const progress = Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
    this.state.next({
      ...current,
      progress,
      message: message ? message : current.message,
    });
  }

  updateMessage(message: string): void {
    this.state.next({ ...this.state.value, message });
  }
}
