// The list moved to ui/ when the chat began to use it too.
export { VirtualList } from "../ui/virtual_list";
