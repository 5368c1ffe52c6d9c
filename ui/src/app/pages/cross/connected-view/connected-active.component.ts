import { Component, ElementRef, computed, effect, inject, signal, viewChild } from '@angular/core';

import { CrossStateService } from '../../../core/cross-state.service';
import { TranslationPipe } from '../../../core/i18n/translation.pipe';
import { Edge, edgeFromOffset, formatResolution, fromRdpDir, toRdpDir } from './connected-logic';

/**
 * The crossing-edge picker: buttons laid out as a cross, and a map where the peer's screen card is
 * dragged around this computer's card. The edge lives in the state service (`screenPosition`).
 */
@Component({
  selector: 'cross-connected-active',
  imports: [TranslationPipe],
  templateUrl: './connected-active.component.html',
  styleUrl: './connected-active.component.css',
})
export class ConnectedActiveComponent {
  readonly crossState = inject(CrossStateService);
  private readonly localCard = viewChild<ElementRef<HTMLElement>>('localCard');

  readonly selectedEdge = signal<Edge>('right');
  readonly isDraggingScreen = signal(false);
  readonly dragOffset = signal({ x: 0, y: 0 });
  readonly dragTargetEdge = signal<Edge | null>(null);
  private dragPointerId: number | null = null;
  private dragStart = { x: 0, y: 0 };
  private localScreenCenter = { x: 0, y: 0 };

  readonly layoutEdge = computed(() => (this.selectedEdge() === 'off' ? 'right' : this.selectedEdge()));
  readonly localResolution = computed(() => formatResolution(this.crossState.localDevice()?.screen_resolution));
  readonly peerResolution = computed(() => formatResolution(this.crossState.connectedDevice()?.screen_resolution));

  constructor() {
    effect(() => this.selectedEdge.set(fromRdpDir(this.crossState.screenPosition())));
  }

  selectEdge(edge: Edge): void {
    if (edge === this.selectedEdge()) return;
    this.selectedEdge.set(edge);
    this.crossState.updateScreenPosition(toRdpDir(edge));
  }

  getEdgeFromPoint(x: number, y: number): Edge {
    return edgeFromOffset(x - this.localScreenCenter.x, y - this.localScreenCenter.y, this.selectedEdge());
  }

  startScreenDrag(event: PointerEvent): void {
    if (event.button !== 0) return;
    const box = this.localCard()?.nativeElement.getBoundingClientRect();
    if (box) this.localScreenCenter = { x: box.left + box.width / 2, y: box.top + box.height / 2 };
    this.dragStart = { x: event.clientX, y: event.clientY };
    this.dragPointerId = event.pointerId;
    this.isDraggingScreen.set(true);
    this.dragTargetEdge.set(this.getEdgeFromPoint(event.clientX, event.clientY));
    (event.currentTarget as HTMLElement | null)?.setPointerCapture?.(event.pointerId);
    event.preventDefault();
  }

  moveScreenDrag(event: PointerEvent): void {
    if (!this.isDraggingScreen() || event.pointerId !== this.dragPointerId) return;
    this.dragOffset.set({ x: event.clientX - this.dragStart.x, y: event.clientY - this.dragStart.y });
    this.dragTargetEdge.set(this.getEdgeFromPoint(event.clientX, event.clientY));
  }

  finishScreenDrag(event: PointerEvent): void {
    if (!this.isDraggingScreen() || event.pointerId !== this.dragPointerId) return;
    const card = event.currentTarget as HTMLElement | null;
    if (card?.hasPointerCapture?.(event.pointerId)) card.releasePointerCapture(event.pointerId);
    const before = this.selectedEdge();
    const edge = this.getEdgeFromPoint(event.clientX, event.clientY);
    this.selectedEdge.set(edge);
    this.resetDrag();
    if (edge !== before) this.crossState.updateScreenPosition(toRdpDir(edge));
  }

  cancelScreenDrag(event: PointerEvent): void {
    if (event.pointerId !== this.dragPointerId) return;
    this.resetDrag();
  }

  private resetDrag(): void {
    this.isDraggingScreen.set(false);
    this.dragPointerId = null;
    this.dragTargetEdge.set(null);
    this.dragOffset.set({ x: 0, y: 0 });
  }
}
