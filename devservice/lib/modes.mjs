// Session modes and reply forms of the tool endpoint.

export const MODES = ['stateful', 'stateless'];
export const REPLIES = ['json', 'sse'];
