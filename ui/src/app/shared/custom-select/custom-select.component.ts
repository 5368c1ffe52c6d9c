import { CdkConnectedOverlay, CdkOverlayOrigin, ConnectedPosition } from '@angular/cdk/overlay';
import {
  ChangeDetectorRef,
  Component,
  ElementRef,
  EventEmitter,
  Input,
  Output,
  ViewChild,
  forwardRef,
  inject,
} from '@angular/core';
import { ControlValueAccessor, NG_VALUE_ACCESSOR } from '@angular/forms';

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

/** The interface's own single-choice dropdown. */
@Component({
  selector: 'app-custom-select',
  imports: [CdkConnectedOverlay, CdkOverlayOrigin],
  templateUrl: './custom-select.component.html',
  styleUrl: './custom-select.component.css',
  providers: [
    {
      provide: NG_VALUE_ACCESSOR,
      useExisting: forwardRef(() => CustomSelectComponent),
      multi: true,
    },
  ],
  host: {
    '[class.appearance-field]': "appearance === 'field'",
    '[class.is-disabled]': 'disabled',
    '[class.is-open]': 'isOpen',
  },
})
export class CustomSelectComponent implements ControlValueAccessor {
  private readonly cdr = inject(ChangeDetectorRef);
  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);

  private optionList: SelectOption[] = [];

  @Input()
  set options(value: SelectOption[] | null | undefined) {
    this.optionList = value ?? [];
    this.syncSelectedOption();
  }
  get options(): SelectOption[] {
    return this.optionList;
  }

  @Input()
  set value(value: string | null | undefined) {
    this.selectedValue = value ?? '';
    this.syncSelectedOption();
  }
  get value(): string {
    return this.selectedValue;
  }

  @Input() placeholder = 'Please select';
  @Input() disabled = false;
  @Input() appearance: 'pill' | 'field' = 'pill';
  @Input() clearable = false;
  @Input() clearLabel = 'Clear';

  @Output() readonly selectionChange = new EventEmitter<string>();
  @Output() readonly clearSelection = new EventEmitter<void>();

  selectedValue = '';
  selectedOption: SelectOption | null = null;
  isOpen = false;
  /** The trigger's width when the list opened: the list is as wide as the control. */
  panelWidth = 0;

  @ViewChild('trigger', { static: true }) private readonly trigger!: ElementRef<HTMLButtonElement>;

  get positions(): ConnectedPosition[] {
    const gap = this.appearance === 'field' ? 6 : 12;
    return [
      { originX: 'start', originY: 'bottom', overlayX: 'start', overlayY: 'top', offsetY: gap },
      { originX: 'start', originY: 'top', overlayX: 'start', overlayY: 'bottom', offsetY: -gap },
    ];
  }

  private onChange: (value: string) => void = () => undefined;
  private onTouched: () => void = () => undefined;
  private touched = false;

  getDisplayText(): string {
    return this.selectedOption && this.selectedOption.label
      ? this.selectedOption.label
      : this.placeholder;
  }

  toggleDropdown(): void {
    if (this.disabled) {
      return;
    }
    this.panelWidth = this.trigger.nativeElement.getBoundingClientRect().width;
    this.isOpen = !this.isOpen;
    if (this.isOpen && !this.touched) {
      this.touched = true;
      this.onTouched();
    }
  }

  selectOption(option: SelectOption, event: Event): void {
    event.stopPropagation();
    if (option.disabled || this.disabled) {
      return;
    }
    this.selectedValue = option.value;
    this.selectedOption = option;
    this.isOpen = false;
    this.onChange(option.value);
    this.selectionChange.emit(option.value);
  }

  clearSelected(event: Event): void {
    event.stopPropagation();
    if (this.disabled || !this.selectedOption) {
      return;
    }
    this.selectedValue = '';
    this.selectedOption = null;
    this.isOpen = false;
    this.onChange('');
    this.selectionChange.emit('');
    this.clearSelection.emit();
  }

  /** The window layer lies outside the control: every click on it closes the list. */
  onClickOutside(event: Event): void {
    const target = event.target as Node | null;
    const control = this.host.nativeElement.querySelector('.custom-select');
    if (target && control && control.contains(target)) {
      return;
    }
    this.isOpen = false;
  }

  /** Escape closes the list as a click beside it does. */
  onOverlayKeydown(event: KeyboardEvent): void {
    if (event.key === 'Escape') {
      this.isOpen = false;
    }
  }

  private syncSelectedOption(): void {
    this.selectedOption = this.optionList.find((option) => option.value === this.selectedValue) ?? null;
    this.cdr.markForCheck();
  }

  writeValue(value: string | null | undefined): void {
    this.selectedValue = value ?? '';
    this.syncSelectedOption();
  }

  registerOnChange(fn: (value: string) => void): void {
    this.onChange = fn;
  }

  registerOnTouched(fn: () => void): void {
    this.onTouched = fn;
  }

  setDisabledState(isDisabled: boolean): void {
    this.disabled = isDisabled;
    if (isDisabled) {
      this.isOpen = false;
    }
    this.cdr.markForCheck();
  }
}
