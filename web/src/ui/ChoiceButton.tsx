// One choice of a tab list or a radio group: the chosen one is marked for screen readers and
// styled "active" from the same flag, so the two never disagree.
import type { ButtonHTMLAttributes, MouseEvent } from 'react';

type Props = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type' | 'role' | 'aria-selected' | 'aria-checked' | 'className' | 'onClick' | 'onSelect'> & {
  selected: boolean;
  onSelect: (event: MouseEvent<HTMLButtonElement>) => void;
  'data-testid'?: string;
};

function choiceButton(role: 'tab' | 'radio') {
  const mark = role === 'tab' ? 'aria-selected' : 'aria-checked';
  return function ChoiceButton({ selected, onSelect, children, ...rest }: Props) {
    return (
      <button type="button" role={role} {...{ [mark]: selected }} className={selected ? 'active' : ''} onClick={onSelect} {...rest}>
        {children}
      </button>
    );
  };
}

/** A tab of a role="tablist". */
export const TabButton = choiceButton('tab');
/** A choice of a role="radiogroup". */
export const RadioButton = choiceButton('radio');
