// The page's first script: asks for the character list before the framework and the views are even
// parsed, so the back end answers while they load. It imports nothing of the views or the framework.
import { requestCharactersEarly } from "./sidebar/api";

// Every route but the legal texts shows the sidebar, whose character rail loads the list first.
if (!/^\/legal\/?$/.test(window.location.pathname)) requestCharactersEarly();
