// The page's one query cache. Cache keys are those the screens name ("providers", "models", …).
import { QueryClient } from '@tanstack/react-query';

export const queryClient = new QueryClient({
  defaultOptions: {
    queries: { retry: 1, refetchOnWindowFocus: false, staleTime: 0 },
  },
});
