import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { start_bridge } from './bridge';
import App from './App';
import './app.css';

// Connect before the first render so scripts from the core can run even
// while the page is still drawing itself.
start_bridge();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
